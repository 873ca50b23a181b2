// The watcher's notification bookkeeping, driven pass by pass with a clock of
// our own, and the two readers it relies on.
#include "app/notify.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_shared.h"
#include "text.h"

namespace fernwick_desktop::notify {
namespace {

using namespace daemon_status;
using namespace std::chrono_literals;

// Dashboard address given to most passes; every expected key embeds it, so passing kOtherUrl
// instead changes the keys and makes the pass a change of address.
constexpr std::string_view kUrl = "http://127.0.0.1:8825/";
constexpr std::string_view kOtherUrl = "http://127.0.0.1:9000/";
// A fixed start far past the clock's epoch, so offsets such as -601s in the age-out cases still
// land after the epoch.
const Clock::time_point kStart = Clock::time_point{} + 100000s;

// Every event comes from runner ci-linux-1; failed and succeeded build the "job X completed with
// result: ..." message that failed_job_name reads, so only failed counts as a failure.
Event event(std::int64_t seq, std::string kind, std::string message) {
  return Event{seq, "ci-linux-1", std::move(kind), std::move(message)};
}
Event failed(std::int64_t seq, std::string job) {
  return event(seq, "job_finished", "job " + job + " completed with result: failed");
}
Event succeeded(std::int64_t seq, std::string job) {
  return event(seq, "job_finished", "job " + job + " completed with result: success");
}

// A Running status with host ws1 and name prefix ci: ws1 shows up in failed-job titles and ci is
// stripped from runner titles, so ci-mac-1 becomes mac-1.
DaemonState up(std::vector<Slot> slots = {}, std::vector<Event> events = {}) {
  Status s;
  s.host = "ws1";
  s.version = "1.4.0";
  s.name_prefix = "ci";
  s.slots = std::move(slots);
  s.events = std::move(events);
  return {Running{std::move(s)}};
}
// A Stopped state; every pass given it is expected to count as a stop.
DaemonState down() { return {Stopped{"/home/u/.fernwick/config.json", true}}; }

Slot idle(std::string name) { return {std::move(name), "idle", ""}; }
Slot backoff(std::string name, std::string error = "") { return {std::move(name), "backoff", std::move(error)}; }

// Names are zero-padded to four digits, so n = 2000 gives ci-0000 to ci-1999 and the first three
// are ci-0000, ci-0001 and ci-0002.
DaemonState many_in_backoff(int n) {
  std::vector<Slot> slots;
  for (int i = 0; i < n; ++i) slots.push_back(backoff(fmt::format("ci-{:04}", i)));
  return up(std::move(slots));
}

std::string key(std::string_view kind, std::string_view rest = "", std::string_view url = kUrl) {
  return rest.empty() ? fmt::format("{}:{}", kind, url) : fmt::format("{}:{}:{}", kind, url, rest);
}

// One call to watch_bookkeeping: the state seen, its time as an offset from kStart, the keys
// expected in order, and the address.
struct Pass {
  DaemonState state;
  Clock::duration at;
  std::vector<std::string> keys;  // of the notifications kept for sending
  std::string_view url = kUrl;
};

struct Sequence {
  const char* name;
  std::vector<Pass> passes;
};

// Threads one WatchState through all passes and checks only the keys, not the titles or bodies; a
// failure names the sequence and the pass index.
void run_sequence(const Sequence& seq) {
  WatchState watch;
  int i = 0;
  for (const Pass& pass : seq.passes) {
    // The state is moved in and taken back from the result, so each pass compares with what the
    // previous pass recorded.
    auto result = watch_bookkeeping(std::move(watch), pass.state, pass.url, kStart + pass.at);
    watch = std::move(result.watch);
    std::vector<std::string> keys;
    for (const auto& n : result.notifications) keys.push_back(n.key);
    EXPECT_EQ(keys, pass.keys) << seq.name << ", pass " << i;
    ++i;
  }
}

}  // namespace

// Each sequence starts from an empty WatchState, whose first pass only records a baseline and
// notifies nothing.
TEST(WatchBookkeeping, PassSequences) {
  // Reused across sequences; the key has no rest part, so one stop key stands for the whole
  // address.
  std::string stopped = key("stopped");
  // Key of the back-off notification for runner ci-mac-1 on kUrl.
  std::string mac = key("backoff", "ci-mac-1");
  // The repeat window runs from the recorded send time up to, but not including, 600 s later: a
  // stop sent at 2s is held back at 2s + 600s - 1ms and sent again at exactly 2s + 600s. Failed
  // jobs are keyed by the largest seq among all events of the pass, successes included, and a
  // largest seq below the recorded one (500 then 2, or 9 then 0 with no events) is a new baseline.
  // With five or more new back-offs the pass gives three plus one backoff-more, yet records all
  // their keys, so ci-d and ci-e re-entering at 6s stay quiet.
  const Sequence sequences[] = {
      {"the first pass is a baseline, whatever the daemon shows",
       {{up({backoff("ci-mac-1")}, {failed(7, "a"), failed(8, "b")}), 0s, {}},
        {up({backoff("ci-mac-1")}, {failed(7, "a"), failed(8, "b")}), 2s, {}}}},
      {"a stop is notified once; within 600 s of that not again, after it again",
       {{up(), 0s, {}},
        {down(), 2s, {stopped}},
        {down(), 4s, {}},
        {up(), 6s, {}},
        {down(), 8s, {}},
        {up(), 10s, {}},
        {down(), 2s + 600s - 1ms, {}},
        {up(), 2s + 600s, {}},
        {down(), 2s + 600s, {stopped}}}},
      {"started while the daemon is down: no stop until it has been seen running",
       {{down(), 0s, {}}, {down(), 2s, {}}, {up(), 4s, {}}, {down(), 6s, {stopped}}}},
      {"every state but running counts as stopped",
       {{up(), 0s, {}}, {{Broken{"bad"}}, 2s, {stopped}}}},
      {"unreachable counts as stopped", {{up(), 0s, {}}, {{Unreachable{"n", "u", "e"}}, 2s, {stopped}}}},
      {"not set up counts as stopped", {{up(), 0s, {}}, {{NotSetUp{"c", false}}, 2s, {stopped}}}},
      {"a changed dashboard address is a baseline, even for a stop",
       {{up(), 0s, {}},
        {down(), 2s, {}, kOtherUrl},
        {up(), 4s, {}, kOtherUrl},
        {down(), 6s, {key("stopped", "", kOtherUrl)}, kOtherUrl}}},
      {"a changed dashboard address while running takes new events as the baseline",
       {{up({}, {succeeded(1, "a")}), 0s, {}},
        {up({backoff("ci-x")}, {succeeded(1, "a"), failed(2, "b")}), 2s, {}, kOtherUrl},
        {up({backoff("ci-x")}, {succeeded(1, "a"), failed(2, "b"), failed(3, "c")}), 4s,
         {key("failed", "3", kOtherUrl)}, kOtherUrl}}},
      {"back-off: notified on entry, not while it stays, not on re-entry within 600 s, again after",
       {{up({idle("ci-mac-1")}), 0s, {}},
        {up({backoff("ci-mac-1", "disk full")}), 2s, {mac}},
        {up({backoff("ci-mac-1", "disk full")}), 4s, {}},
        {up({idle("ci-mac-1")}), 6s, {}},
        {up({backoff("ci-mac-1")}), 16s, {}},
        {up({idle("ci-mac-1")}), 18s, {}},
        {up({backoff("ci-mac-1")}), 2s + 600s, {mac}}}},
      {"a runner already in back-off when the daemon comes back is part of the baseline",
       {{up(), 0s, {}}, {down(), 2s, {stopped}}, {up({backoff("ci-mac-1")}), 4s, {}},
        {up({backoff("ci-mac-1")}), 6s, {}}}},
      {"only the exact state backoff counts",
       {{up(), 0s, {}}, {up({Slot{"ci-a", "Backoff", ""}, Slot{"ci-b", "backoff ", ""}}), 2s, {}}}},
      {"new failed jobs are one notification keyed by the largest seq; the same events again are not",
       {{up({}, {failed(40, "old")}), 0s, {}},
        {up({}, {failed(40, "old"), failed(41, "a"), failed(42, "b")}), 2s, {key("failed", "42")}},
        {up({}, {failed(40, "old"), failed(41, "a"), failed(42, "b")}), 4s, {}}}},
      {"a restarted daemon's lower seqs are a new baseline",
       {{up({}, {failed(500, "old")}), 0s, {}},
        {up({}, {failed(1, "a"), succeeded(2, "b")}), 2s, {}},
        {up({}, {failed(1, "a"), succeeded(2, "b"), failed(3, "c")}), 4s, {key("failed", "3")}}}},
      {"successes and other kinds add nothing, but their seq counts for the key",
       {{up({}, {succeeded(1, "a")}), 0s, {}},
        {up({}, {succeeded(2, "b"), event(3, "slot_started", "job c completed with result: failed")}), 2s, {}},
        {up({}, {failed(4, "d"), event(5, "slot_started", "x")}), 4s, {key("failed", "5")}}}},
      {"negative seqs",
       {{up({}, {succeeded(-7, "a")}), 0s, {}},
        {up({}, {succeeded(-7, "a"), failed(-5, "b")}), 2s, {key("failed", "-5")}}}},
      {"no events after some: max_seq 0 is lower, nothing notified, then seq 1 is new",
       {{up({}, {succeeded(9, "a")}), 0s, {}}, {up(), 2s, {}}, {up({}, {failed(1, "b")}), 4s, {key("failed", "1")}}}},
      {"four runners newly in back-off are four notifications",
       {{up(), 0s, {}},
        {up({backoff("ci-a"), backoff("ci-b"), backoff("ci-c"), backoff("ci-d")}), 2s,
         {key("backoff", "ci-a"), key("backoff", "ci-b"), key("backoff", "ci-c"), key("backoff", "ci-d")}}}},
      {"from five on, the first three and one for the rest, whose keys are kept as well",
       {{up({backoff("ci-x")}), 0s, {}},
        {up({backoff("ci-x"), backoff("ci-a"), idle("ci-i"), backoff("ci-b"), backoff("ci-c"), backoff("ci-d"),
             backoff("ci-e")},
            {failed(1, "j")}),
         2s,
         {key("backoff", "ci-a"), key("backoff", "ci-b"), key("backoff", "ci-c"), "backoff-more:" + std::string(kUrl),
          key("failed", "1")}},
        {up({idle("ci-d"), idle("ci-e")}), 4s, {}},
        {up({backoff("ci-d"), backoff("ci-e")}), 6s, {}}}},
      {"order within a pass: back-off runners in slot order, then failed jobs",
       {{up({idle("ci-a"), idle("ci-b")}), 0s, {}},
        {up({backoff("ci-b"), idle("ci-c"), backoff("ci-a")}, {failed(1, "j")}), 2s,
         {key("backoff", "ci-b"), key("backoff", "ci-a"), key("failed", "1")}}}},
  };
  // Each sequence gets a fresh WatchState inside run_sequence, so no sequence affects another.
  for (const auto& seq : sequences) run_sequence(seq);
}

// Each case is a baseline pass then a second pass 2 s later. In "several failed jobs" three of
// seqs 41 to 44 failed, one with an empty name, so the body joins build-1, build-2 and the empty
// name with ", ". The key uses seq 44. In the 2000-runner case three get their own notification
// and 2000 - 3 = 1997 are counted in the last one.
TEST(WatchBookkeeping, TitlesAndBodies) {
  struct Case {
    const char* name;
    DaemonState before, after;
    std::vector<PendingNotification> expected;
  } cases[] = {
      {"service stopped", up(), down(),
       {{key("stopped"), "Fernwick's background service stopped", "It restarts automatically."}}},
      {"runner with an error", up(), up({backoff("ci-mac-1", "disk full")}),
       {{key("backoff", "ci-mac-1"), "mac-1 needs attention", "disk full"}}},
      {"runner without an error", up(), up({backoff("ci-mac-1")}),
       {{key("backoff", "ci-mac-1"), "mac-1 needs attention", "Its runner failed to start; Fernwick will retry."}}},
      {"runner named like the prefix keeps its name", up(), up({backoff("ci-")}),
       {{key("backoff", "ci-"), "ci- needs attention", "Its runner failed to start; Fernwick will retry."}}},
      {"one failed job", up({}, {succeeded(40, "x")}), up({}, {failed(41, "build-7")}),
       {{key("failed", "41"), "A job failed on ws1", "build-7 failed. Open Fernwick to see its log."}}},
      {"several failed jobs", up({}, {succeeded(40, "x")}),
       up({}, {failed(41, "build-1"), succeeded(42, "ok"), failed(43, "build-2"), failed(44, "")}),
       {{key("failed", "44"), "3 jobs failed on ws1", "build-1, build-2, . Open Fernwick to see their logs."}}},
      {"runners beyond the first few", up(), many_in_backoff(2000),
       {{key("backoff", "ci-0000"), "0000 needs attention", "Its runner failed to start; Fernwick will retry."},
        {key("backoff", "ci-0001"), "0001 needs attention", "Its runner failed to start; Fernwick will retry."},
        {key("backoff", "ci-0002"), "0002 needs attention", "Its runner failed to start; Fernwick will retry."},
        {"backoff-more:" + std::string(kUrl), "1997 more runners need attention", "Open Fernwick to see them."}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // First pass from an empty state; it must only set the baseline.
    auto first = watch_bookkeeping({}, c.before, kUrl, kStart);
    // Same address and 2 s later, far inside any 600 s window, so nothing here ages out.
    auto second = watch_bookkeeping(std::move(first.watch), c.after, kUrl, kStart + 2s);
    EXPECT_TRUE(first.notifications.empty()) << c.name;
    EXPECT_EQ(second.notifications, c.expected) << c.name;
  }
}

// Checks the fields of WatchState directly rather than through the keys of later passes.
TEST(WatchBookkeeping, MemoryBetweenPasses) {
  // A running pass records what the next one compares with.
  auto pass = watch_bookkeeping({}, up({backoff("ci-a"), idle("ci-b"), backoff("ci-c")}, {failed(12, "a"), succeeded(3, "b")}),
                                kUrl, kStart);
  EXPECT_EQ(pass.watch.last_target, kUrl);
  EXPECT_EQ(pass.watch.last_host, "ws1");
  EXPECT_EQ(pass.watch.backoff_slots, (std::set<std::string>{"ci-a", "ci-c"}));
  // 12 is the larger of the two seqs, not the seq of the last event listed.
  EXPECT_EQ(pass.watch.last_seq, 12);
  EXPECT_TRUE(pass.watch.primed);

  // A stopped pass forgets the host and runners but keeps the seq.
  pass = watch_bookkeeping(std::move(pass.watch), down(), kUrl, kStart + 2s);
  // last_host is cleared on a stop, while last_seq stays, so a daemon that returns with seqs at or
  // below 12 is treated as a baseline.
  EXPECT_FALSE(pass.watch.last_host);
  EXPECT_TRUE(pass.watch.backoff_slots.empty());
  EXPECT_EQ(pass.watch.last_seq, 12);
  EXPECT_TRUE(pass.watch.primed);
  // The stop key is recorded with the time of the pass that saw it.
  EXPECT_EQ(pass.watch.sent.at(key("stopped")), kStart + 2s);

  // A new address resets all but the sent keys.
  pass = watch_bookkeeping(std::move(pass.watch), up({backoff("ci-a")}, {failed(3, "x")}), kOtherUrl, kStart + 4s);
  // Neither the runner in back-off nor the failed job is notified, because the address changed.
  EXPECT_TRUE(pass.notifications.empty());
  EXPECT_EQ(pass.watch.last_target, kOtherUrl);
  // The new address takes seq 3 as its baseline even though it is below the earlier 12.
  EXPECT_EQ(pass.watch.last_seq, 3);
  EXPECT_TRUE(pass.watch.sent.contains(key("stopped")));
}

// Entries recorded exactly 600 s or more before the pass are dropped; anything later, even in the
// future, is kept.
TEST(WatchBookkeeping, SentKeysAgeOutAfter600Seconds) {
  struct Case {
    Clock::duration recorded;  // relative to the pass
    bool kept;
  } cases[] = {
      {-600s, false}, {-601s, false}, {-600s + 1ns, true}, {-1s, true}, {0s, true}, {5s, true},  // from the future: stays
  };
  for (auto& c : cases) {
    WatchState watch;
    // The address matches the pass, so this pass is not treated as a change of address.
    watch.last_target = std::string(kUrl);
    watch.sent["k"] = kStart + c.recorded;
    auto pass = watch_bookkeeping(std::move(watch), down(), kUrl, kStart);
    // The failure message prints the offset in nanoseconds.
    EXPECT_EQ(pass.watch.sent.contains("k"), c.kept) << (c.recorded / 1ns);
    if (c.kept) {
      // Ageing only removes entries; a kept entry keeps its first time, so the window counts from
      // the first send.
      EXPECT_EQ(pass.watch.sent.at("k"), kStart + c.recorded) << "a kept entry is not refreshed";
    }
  }
}

TEST(WatchBookkeeping, KeysAreRecordedWhetherOrNotAnythingIsSent) {
  // The notifications preference is the sender's concern: the bookkeeping
  // records every kept key, so turning notifications on later replays nothing.
  auto pass = watch_bookkeeping({}, up(), kUrl, kStart);
  pass = watch_bookkeeping(std::move(pass.watch), up({backoff("ci-a")}, {failed(1, "j")}), kUrl, kStart + 2s);
  // One back-off for ci-a and one failed job keyed by seq 1.
  ASSERT_EQ(pass.notifications.size(), 2u);
  EXPECT_EQ(pass.watch.sent.size(), 2u);
  pass = watch_bookkeeping(std::move(pass.watch), up({idle("ci-a")}), kUrl, kStart + 4s);
  // ci-a enters back-off again 4 s after its key was recorded, inside the 600 s window, so nothing
  // is kept.
  pass = watch_bookkeeping(std::move(pass.watch), up({backoff("ci-a")}), kUrl, kStart + 6s);
  EXPECT_TRUE(pass.notifications.empty());
}

// record_pass takes the address from the target's link, which gains a trailing slash, and stores
// the state in shared.watch under its lock.
TEST(WatchBookkeeping, RecordPassUsesTheTargetsDashboardAddress) {
  auto target = std::make_shared<lib::Target>();
  *target->link.lock() = lib::build_target_link("http://127.0.0.1:8825", std::nullopt);
  app::AppShared shared(target, up(), paths::Prefs{});
  auto clock = [] { return kStart; };
  // The first pass on a fresh AppShared is the baseline.
  EXPECT_TRUE(record_pass(shared, up(), clock).empty());
  auto sent = record_pass(shared, down(), clock);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, "stopped:http://127.0.0.1:8825/");
  auto watch = shared.watch.lock();
  EXPECT_EQ(watch->last_target, "http://127.0.0.1:8825/");
  // The send time comes from the injected clock.
  EXPECT_EQ(watch->sent.at(sent[0].key), kStart);
}

// Lengths count characters, not bytes: a cut keeps max - 1 characters plus one ellipsis, so "x"
// plus max euro signs (max + 1 characters) becomes "x", max - 2 euro signs and the ellipsis. Each
// invalid byte becomes U+FFFD.
TEST(NotificationTexts, CutToASaneLength) {
  const std::string ellipsis = "\u2026";
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"at the limit", std::string(kMaxTitleChars, 'a'), kMaxTitleChars, std::string(kMaxTitleChars, 'a')},
      {"one over", std::string(kMaxTitleChars + 1, 'a'), kMaxTitleChars, std::string(kMaxTitleChars - 1, 'a') + ellipsis},
      {"characters, not bytes", fmt::format("{:\u00e9<{}}", "", kMaxBodyChars), kMaxBodyChars,
       fmt::format("{:\u00e9<{}}", "", kMaxBodyChars)},
      {"cut on a character's edge", "x" + fmt::format("{:\u20ac<{}}", "", kMaxBodyChars), kMaxBodyChars,
       "x" + fmt::format("{:\u20ac<{}}", "", kMaxBodyChars - 2) + ellipsis},
      {"not UTF-8", "a\xff\xfe", kMaxBodyChars, "a\ufffd\ufffd"},
      {"empty", "", kMaxTitleChars, ""},
  };
  for (const Case& c : cases) {
    // Picks the title or the body function by the limit named in the case.
    EXPECT_EQ(c.max == kMaxTitleChars ? notification_title(c.text) : notification_body(c.text), c.shown) << c.name;
  }
  // An 8 MiB body still comes out at exactly kMaxBodyChars characters.
  EXPECT_EQ(text::char_count(notification_body(std::string(8 << 20, 'x'))), kMaxBodyChars);
}

// Only <, > and & are escaped; quotes and apostrophes pass through, and an existing entity is
// escaped again.
TEST(NotificationTexts, BodyMarkupEscapes) {
  struct Case {
    std::string body, escaped;
  } cases[] = {
      {"deploy <prod> & \"verify\"", "deploy &lt;prod&gt; &amp; \"verify\""},
      {"<a href='x'>y</a>", "&lt;a href='x'&gt;y&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {"disk full", "disk full"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_body_markup(c.body), c.escaped) << c.body;
}

// The message must start with lowercase "job " and have one space after the colon; the result word
// is matched in any case, with surrounding Unicode spaces trimmed. The name ends at the last "
// completed with result: ", so "a completed with result: b" stays whole.
TEST(FailedJobName, Messages) {
  struct Case {
    std::string message;
    std::optional<std::string> name;
  } cases[] = {
      {"job build-7 completed with result: failed", "build-7"},
      {"job build-7 completed with result: FAILED", "build-7"},
      {"job build-7 completed with result: Failed\n", "build-7"},
      {"job build-7 completed with result: \u00a0failed\u2003", "build-7"},
      {"job build-7 completed with result: success", std::nullopt},
      {"job build-7 completed with result:failed", std::nullopt},
      {"job build-7 completed with result: failed!", std::nullopt},
      {"job build-7 completed with result: faıled", std::nullopt},
      {"Job build-7 completed with result: failed", std::nullopt},
      {"job build-7 finished", std::nullopt},
      {"jobs build-7 completed with result: failed", std::nullopt},
      {"job a completed with result: b completed with result: failed", "a completed with result: b"},
      {"job a completed with result: failed completed with result: ok", std::nullopt},
      {"job  completed with result: failed", ""},
      {"job ", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto name = failed_job_name(c.message);
    // The result is copied into std::optional<std::string> so it can be compared with the expected
    // value.
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.message;
  }
}

// The prefix and a hyphen are stripped only when something follows them; an empty prefix leaves
// every name as it is, even "-a".
TEST(RunnerShortName, Names) {
  struct Case {
    const char* prefix;
    const char* name;
    const char* shown;
  } cases[] = {
      {"ci", "ci-linux-2", "linux-2"}, {"ci", "ci-", "ci-"},         {"ci", "ci", "ci"},
      {"ci", "cix-1", "cix-1"},        {"ci", "linux-2", "linux-2"}, {"ci", "ci-a", "a"},
      {"ci", "ci--a", "-a"},           {"", "ci-linux-2", "ci-linux-2"}, {"", "-a", "-a"},
      {"c-i", "c-i-x", "x"},
  };
  for (auto& c : cases) EXPECT_EQ(daemon_status::runner_short_name(c.prefix, c.name), c.shown) << c.prefix << " " << c.name;
}

}  // namespace fernwick_desktop::notify
