// The update check against fake release feeds on loopback: in process for the
// check, the refresh of the update slot and the schedule, and end to end for
// --check-update.
#include "upgrade.h"
#include "update_checker.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include "support/fake_daemon.h"
#include "support/test_util.h"

namespace fernwick_desktop::upgrade {
namespace {

using channel::UpdateMethod;
using channel::UpdateOffer;
using update_checker::refresh_update_offer;
using update_checker::run_update_schedule;
using update_checker::spawn_update_checker;
using testing::FakeDaemon;
using testing::Reply;
using testing::TempDir;

// A 200 plain-text reply.
Reply text(std::string body) { return Reply{.status = 200, .body = std::move(body), .content_type = "text/plain"}; }
// A 302 whose Location is either a path on the fake or a full URL.
Reply redirect(std::string to) { return Reply{.status = 302, .body = "", .headers = {{"Location", std::move(to)}}}; }

// One fake server serves both feeds, and a temp dir stands for the apt sources. SetUp stops the
// test if the fake did not start.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(feeds.ok()) << feeds.error(); }

  std::string url(std::string_view path) const { return feeds.base() + std::string(path); }

  // Fixed vendor domain and installer URL, apt paths inside the temp dir, and the beta feed on the
  // fake. The release feed URL is passed to each check separately.
  CheckSettings settings() const {
    CheckSettings s;
    s.vendor.apt_domain = "fernwick.example";
    s.vendor.installer_url = "https://fernwick.example/install.sh";
    s.apt = {.sources_dir = apt / "sources.list.d", .fernwick_list = apt / "sources.list.d/fernwick.list"};
    s.beta_feed = url("/latest.json");
    return s;
  }

  FakeDaemon feeds;
  TempDir apt;
};

// The install command expected for the installer URL set in settings().
const std::string kCurl = "curl --proto '=https' --tlsv1.2 -fsSL https://fernwick.example/install.sh | sh";

// A leading v and a trailing newline are stripped, and a dev suffix makes the running version
// older than the same release. A beta version is offered only with beta on, and then wins even
// when equal to the release after trimming. Any beta feed failure (error status, garbage,
// oversize, redirect loop) falls back to the release version.
TEST_F(UpdateCheck, ReleaseAndBetaFeeds) {
  struct Case {
    std::string label;
    Reply release;
    std::optional<Reply> beta_feed;  // absent: the beta feed answers 404
    std::string current;
    bool beta;
    std::optional<std::string> latest;  // absent: no offer
  } cases[] = {
      {"newer release", text("v1.5.0\n"), {}, "1.4.2", false, "1.5.0"},
      {"same version", text("1.4.2"), {}, "1.4.2", false, {}},
      {"daemon newer", text("1.4.2"), {}, "1.5.0", false, {}},
      {"dev build", text("1.4.3"), {}, "1.4.2-dev", false, "1.4.3"},
      {"two-part daemon", text("9.0.0"), {}, "1.4", false, {}},
      {"beta newer", text("1.5.0"), text(R"({"beta": {"version": "1.6.0-rc.1"}})"), "1.4.2", true, "1.6.0-rc.1"},
      {"beta equal", text("1.5.0"), text(R"({"beta": {"version": " 1.5.0 "}})"), "1.4.2", true, "1.5.0"},
      {"beta array form", text("1.5.0"), text(R"([["2.0.0"]])"), "1.4.2", true, "2.0.0"},
      {"beta off", text("1.5.0"), text(R"({"beta": {"version": "9.0.0"}})"), "1.4.2", false, "1.5.0"},
      {"beta null", text("1.5.0"), text(R"({"beta": null, "other": 1})"), "1.4.2", true, "1.5.0"},
      {"beta blank", text("1.5.0"), text(R"({"beta": {"version": "  "}})"), "1.4.2", true, "1.5.0"},
      {"beta garbage", text("1.5.0"), text("<html>"), "1.4.2", true, "1.5.0"},
      {"beta duplicate key", text("1.5.0"), text(R"({"beta": null, "beta": null})"), "1.4.2", true, "1.5.0"},
      {"beta error status", text("1.5.0"), Reply{.status = 500, .body = "{}"}, "1.4.2", true, "1.5.0"},
      {"beta too large", text("1.5.0"), text(std::string(2 << 20, ' ')), "1.4.2", true, "1.5.0"},
      {"beta loops", text("1.5.0"), redirect("/latest.json"), "1.4.2", true, "1.5.0"},
      {"release redirected", redirect("/real/latest.txt"), {}, "1.4.2", false, "1.6.0"},
  };
  // The target of the redirect row stays set for every row.
  feeds.set_reply("GET", "/real/latest.txt", text("1.6.0"));
  for (const auto& c : cases) {
    // The log is cleared per row, so the beta feed count at the end belongs to this row alone.
    feeds.clear_requests();
    feeds.set_reply("GET", "/latest.txt", c.release);
    if (c.beta_feed)
      feeds.set_reply("GET", "/latest.json", *c.beta_feed);
    else
      feeds.clear_reply("GET", "/latest.json");
    // An expected holding an optional offer: an error fails the row, and an empty optional means
    // no offer.
    auto got = check_for_updates(url("/latest.txt"), c.current, c.beta, settings());
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error();
    ASSERT_EQ(got->has_value(), c.latest.has_value()) << c.label;
    if (c.latest) {
      EXPECT_EQ((*got)->latest, *c.latest) << c.label;
      EXPECT_EQ((*got)->command, kCurl);
      EXPECT_EQ((*got)->method.kind, UpdateMethod::Kind::Installer);
    }
    // The beta feed is asked exactly when beta is on, whatever the release says.
    EXPECT_EQ(feeds.count("GET", "/latest.json") > 0, c.beta) << c.label;
  }
}

// Transport errors name the feed, and a redirect also names where it came from; the self-redirect
// stops after 10. Oversize and invalid UTF-8 answers are read errors. A non-version answer is
// quoted trimmed, escaped and cut to 40 characters.
TEST_F(UpdateCheck, FailuresNameTheFeed) {
  const std::string feed = url("/latest.txt");
  struct Case {
    Reply release;
    std::string error;  // a prefix when it ends with "..."
  } cases[] = {
      {Reply{.status = 404, .body = "{}"}, "check for updates at " + feed + ": " + feed + ": status code 404"},
      {redirect("/gone"),
       "check for updates at " + feed + ": " + url("/gone") + ": status code 404 (redirected from " + feed + ")"},
      {redirect("/latest.txt"), "check for updates at " + feed + ": " + feed + ": Maximum (10) redirects followed" +
                                    " (redirected from " + feed + ")"},
      {redirect("ftp://127.0.0.1/latest.txt"), "check for updates at " + feed + ": ..."},
      {text(std::string(2 << 20, '1')), "read " + feed + ": the answer is larger than 1048576 bytes"},
      {text("1.5.0\xff"), "read " + feed + ": the answer is not valid UTF-8"},
      {text(std::string(60, '7')), "the release feed says \"" + std::string(40, '7') + "\", not a version"},
      {text("  <!doctype html>\n<html>"), "the release feed says \"<!doctype html>\\n<html>\", not a version"},
      {Reply{.drop = true}, "check for updates at " + feed + ": " + feed + ": ..."},
  };
  for (const auto& c : cases) {
    feeds.set_reply("GET", "/latest.txt", c.release);
    auto got = check_for_updates(feed, "1.0.0", false, settings());
    ASSERT_FALSE(got.has_value()) << c.error;
    // Rows whose tail is not fixed end in "..." and are compared as a prefix.
    if (c.error.ends_with("..."))
      EXPECT_TRUE(got.error().starts_with(c.error.substr(0, c.error.size() - 3))) << got.error();
    else
      EXPECT_EQ(got.error(), c.error);
  }
  // Nothing is expected to answer on port 1, so only the prefix naming the URL twice is checked.
  auto nowhere = check_for_updates("http://127.0.0.1:1/latest.txt", "1.0.0", false, settings());
  EXPECT_TRUE(nowhere.error().starts_with(
      "check for updates at http://127.0.0.1:1/latest.txt: http://127.0.0.1:1/latest.txt: "))
      << nowhere.error();
}

TEST_F(UpdateCheck, AptSourcesDecideTheMethodAndTheFix) {
  feeds.set_reply("GET", "/latest.txt", text("1.5.0"));
  feeds.set_reply("GET", "/latest.json", text(R"({"beta": {"version": "1.6.0-rc.1"}})"));
  // A sources list naming the vendor apt domain makes the method apt.
  testing::write_file(apt / "sources.list.d/fernwick.list",
                      "deb [signed-by=/usr/share/keyrings/fernwick.gpg] https://fernwick.example/apt stable main\n");
  const std::string list = apt / "sources.list.d/fernwick.list";

  auto stable = check_for_updates(url("/latest.txt"), "1.4.2", false, settings());
  ASSERT_TRUE(stable.has_value()) << stable.error();
  EXPECT_EQ(**stable, (UpdateOffer{"1.4.2", "1.5.0", "Update it with apt:",
                                   "sudo apt update && sudo apt install --only-upgrade fernwick",
                                   {UpdateMethod::Kind::Apt, std::nullopt}}));

  // Beta adds a sed that rewrites the list's stable component to beta, both in the shown command
  // and as the method's extra step.
  auto beta = check_for_updates(url("/latest.txt"), "1.4.2", true, settings());
  ASSERT_TRUE(beta.has_value()) << beta.error();
  const std::string sed = "sed -i 's/ stable main/ beta main/' " + list;
  EXPECT_EQ(**beta, (UpdateOffer{"1.4.2", "1.6.0-rc.1", "Point apt at your update channel and update:",
                                 "sudo " + sed + " && sudo apt update && sudo apt install --only-upgrade fernwick",
                                 {UpdateMethod::Kind::Apt, sed}}));

  // The sources are read on every check, even when no update is offered.
  testing::write_file(apt / "sources.list.d/broken.sources", "URIs: \xff\n");
  // Version 9.0.0 needs no update, yet the unreadable sources file still fails the check.
  auto broken = check_for_updates(url("/latest.txt"), "9.0.0", false, settings());
  EXPECT_EQ(broken.error(), "read " + apt / "sources.list.d/broken.sources" + ": stream did not contain valid UTF-8");
}

// A Running state with host h and the given version and channel, for the shared state
// refresh_update_offer reads.
daemon_status::DaemonState running(std::string version, daemon_status::Channel channel) {
  daemon_status::Status s;
  s.host = "h";
  s.version = std::move(version);
  s.updates.channel = channel;
  return {daemon_status::Running{std::move(s)}};
}

// The check uses the running daemon's version and channel. The slot is replaced only after a
// successful check, kept on failure or when no daemon runs, and emptied when a successful check
// finds nothing newer.
TEST_F(UpdateCheck, RefreshReplacesTheSlotOnlyOnSuccess) {
  paths::Env env;
  env.home = apt.path();
  auto target = lib::local_target(env);
  shared::Shared shared(target, running("1.4.2", daemon_status::Channel::Stable), {});
  CheckSettings s = settings();
  s.release_feed = url("/latest.txt");
  // Copies the slot out under its lock.
  auto slot = [&] { return *shared.update.lock(); };

  feeds.set_reply("GET", "/latest.txt", text("1.5.0"));
  refresh_update_offer(shared, s);
  ASSERT_TRUE(slot().has_value());
  EXPECT_EQ(slot()->latest, "1.5.0");

  feeds.set_reply("GET", "/latest.txt", Reply{.status = 503, .body = "{}"});
  refresh_update_offer(shared, s);  // a failed check keeps the offer
  ASSERT_TRUE(slot().has_value());
  EXPECT_EQ(slot()->latest, "1.5.0");

  feeds.set_reply("GET", "/latest.txt", text("1.4.2"));
  *shared.state.lock() = daemon_status::DaemonState{daemon_status::Stopped{}};
  feeds.clear_requests();
  refresh_update_offer(shared, s);  // no daemon: no request, offer kept
  EXPECT_EQ(feeds.requests().size(), 0u);
  EXPECT_TRUE(slot().has_value());

  *shared.state.lock() = running("1.4.2", daemon_status::Channel::Beta);
  feeds.set_reply("GET", "/latest.json", text(R"({"beta": {"version": "1.4.3-rc.1"}})"));
  refresh_update_offer(shared, s);  // the daemon's channel picks the beta feed
  ASSERT_TRUE(slot().has_value());
  EXPECT_EQ(slot()->latest, "1.4.3-rc.1");

  *shared.state.lock() = running("1.4.3", daemon_status::Channel::Stable);
  refresh_update_offer(shared, s);  // up to date: a successful check empties the slot
  EXPECT_FALSE(slot().has_value());
}

// The sleep callback returns whether to go on; here the fifth sleep returns false. Each check
// follows a 10 second wait and is followed by a six-hour sleep, and the loop ends as soon as a
// sleep says stop, before its check.
TEST(UpdateSchedule, TenSecondsThenEverySixHoursAndTenSeconds) {
  std::vector<std::string> events;
  int sleeps = 0;
  run_update_schedule(
      [&](std::chrono::seconds d) {
        events.push_back("sleep " + std::to_string(d.count()));
        return ++sleeps < 5;
      },
      [&] { events.push_back("check"); });
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 10", "check", "sleep 21600", "sleep 10", "check", "sleep 21600",
                                              "sleep 10"}));
}

// Starts the checker and polls /proc/self/task for up to five seconds for a thread whose comm file
// holds the expected name.
TEST(UpdateSchedule, CheckerThreadCarriesItsName) {
  auto target = lib::local_target(paths::Env{});
  auto shared = std::make_shared<shared::Shared>(target, daemon_status::DaemonState{daemon_status::NotInstalled{}},
                                                 paths::Prefs{});
  ASSERT_TRUE(spawn_update_checker(shared).has_value());
  auto named = [] {
    DIR* dir = ::opendir("/proc/self/task");
    bool found = false;
    while (dirent* e = dir ? ::readdir(dir) : nullptr)
      if (testing::read_file(std::string("/proc/self/task/") + e->d_name + "/comm") == "fernwick-update\n") found = true;
    if (dir) ::closedir(dir);
    return found;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!named() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(named());
}

// Both default feeds are https URLs under the vendor site. A beta field that is not an object is a
// parse error with its position.
TEST(FeedAddresses, DefaultsFollowTheVendorSite) {
  vendor::VendorSettings v;
  v.site = "127.0.0.1:9";
  EXPECT_EQ(default_update_feed_url(v), "https://127.0.0.1:9/download/linux/latest.txt");
  EXPECT_EQ(default_beta_feed_url(v), "https://127.0.0.1:9/download/latest.json");
  EXPECT_EQ(parse_latest_json("{\"beta\": 1}").error().to_string(),
            "invalid type: integer `1`, expected struct LatestBeta at line 1 column 10");
}

// --check-update as the real binary, with the fake daemon serving the status
// and both feeds.
class CheckUpdateCommand : public ::testing::Test {
 protected:
  // Writes a daemon home for the fake. The test skips when this machine's apt sources cannot be
  // read or name the vendor domain, because the expected output assumes the installer method.
  void SetUp() override {
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    testing::write_daemon_home(home.path(), daemon, "0123456789abcdef0123456789abcdef-token", "abc");
    auto apt = channel::installed_from_apt({}, vendor::defaults().apt_domain);
    if (!apt || *apt) GTEST_SKIP() << "this machine's apt sources name the vendor";
  }

  // Runs the binary with HOME on the temp home, its bin first on PATH, and both feeds on the fake.
  // A given feed string, even an empty one, replaces the default.
  testing::RunResult run(std::optional<std::string> feed = {}) {
    return testing::run_program({.args = {"--check-update"},
                                 .env = {{"HOME", home.path()},
                                         {"PATH", home / "bin" + ":/usr/bin:/bin"},
                                         {"FERNWICK_UPDATE_FEED", feed.value_or(daemon.base() + "/feed/latest.txt")},
                                         {"FERNWICK_LATEST_JSON", daemon.base() + "/feed/latest.json"}},
                                 .stdin_data = {}});
  }

  TempDir home;
  FakeDaemon daemon{{.token = "0123456789abcdef0123456789abcdef", .machine_id = "abc"}};
};

// An offer prints as JSON with exit 0, with the fake's version 1.2.3 as current. No offer prints
// null with exit 3. On the stable channel the beta feed is not asked.
TEST_F(CheckUpdateCommand, PrintsTheOfferOrNull) {
  daemon.set_reply("GET", "/feed/latest.txt", text("v1.5.0\n"));
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"current\": \"1.2.3\",\n  \"latest\": \"1.5.0\",\n  \"how\": \"Run the installer again to update:\",\n"
                   "  \"command\": \"curl --proto '=https' --tlsv1.2 -fsSL " +
                       std::string(vendor::defaults().installer_url) + " | sh\"\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(daemon.count("GET", "/feed/latest.json"), 0u);

  daemon.set_reply("GET", "/feed/latest.txt", text("1.2.3"));
  r = run();
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "null\n");
}

// A daemon on the beta channel makes the command read the beta feed, and the v on the daemon's
// version is dropped. A broken beta feed falls back to the release with a warning and exit 0.
TEST_F(CheckUpdateCommand, BetaChannelReadsTheBetaFeed) {
  daemon.set_status_body(R"({"host":"h","version":"v1.4.2","mode":"active","summary":[1,1,0,0,0],)"
                         R"("updates":{"channel":"beta"}})");
  daemon.set_reply("GET", "/feed/latest.txt", text("1.5.0"));
  daemon.set_reply("GET", "/feed/latest.json", text(R"({"beta": {"version": "1.6.0-rc.1"}})"));
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"current\": \"1.4.2\",\n  \"latest\": \"1.6.0-rc.1\","), std::string::npos) << r.out;

  daemon.set_reply("GET", "/feed/latest.json", text("{\"beta\": [}"));
  r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"latest\": \"1.5.0\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "fernwick desktop: unexpected latest.json: expected value at line 1 column 11\n");
}

// Every failure exits 1 with its message on stderr and nothing on stdout.
TEST_F(CheckUpdateCommand, FailuresEndWithStatusOne) {
  const std::string feed = daemon.base() + "/feed/latest.txt";
  daemon.set_reply("GET", "/feed/latest.txt", Reply{.status = 404, .body = "{}"});
  auto r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fernwick-desktop: check for updates at " + feed + ": " + feed + ": status code 404\n");

  // A set but empty FERNWICK_UPDATE_FEED is used as it is.
  r = run("");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("fernwick-desktop: check for updates at : ")) << r.err;

  daemon.set_reply("GET", "/api/status", Reply{.drop = true});
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("fernwick-desktop: fernwick is not answering: ")) << r.err;
  // The one feed request is from the first run: the empty feed URL never reached the fake, and a
  // dropped status answer ends the run before any feed is asked.
  EXPECT_EQ(daemon.count("GET", "/feed/latest.txt"), 1u);  // no feed request without a daemon version
}

}  // namespace
}  // namespace fernwick_desktop::upgrade
