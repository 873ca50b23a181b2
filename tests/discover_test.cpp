// Discovery of this machine's daemon: which files decide the base and the
// expected id, and how the identity answer turns into an outcome.
#include "discover.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_daemon.h"
#include "support/test_util.h"

// The tables name only the fields that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fernwick_desktop::discover {
namespace {

using testing::FakeDaemon;
using testing::Reply;
using testing::TempDir;
using testing::write_file;
using Kind = DiscoveryOutcome::Kind;

// A pid that named a process a moment ago and names none now.
int dead_pid() {
  // The child exits at once and waitpid reaps it, so no zombie keeps the pid in use; the caller
  // gets a pid that named a process a moment ago.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string replace_all(std::string s, const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [key, value] : vars)
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
      s.replace(at, key.size(), value);
  return s;
}

// The array is indexed by the enumerator's integer value, so its order has to follow the order of
// Kind.
std::string describe(const DiscoveryOutcome& o) {
  const char* kinds[] = {"Ours", "Foreign", "Failed"};
  return std::string(kinds[static_cast<int>(o.kind)]) + "(" + o.base + ", " + o.id + ", " + o.text + ")";
}

// Each World has its own temporary root, a live fake daemon whose machine id is "abc", and the
// placeholder values that tie case texts to this root and these ports.
struct World {
  TempDir dir;
  FakeDaemon daemon{{.machine_id = "abc"}};
  // A second fake daemon is started and destroyed inside the lambda, so `off` is a base address
  // that had a listener a moment ago and now has none.
  std::string off = [] {
    FakeDaemon gone;
    return gone.base();
  }();
  // Home and config both sit under the temporary root; the cases expect dashboard.json in the same
  // directory as config.json.
  paths::Env env{.home = dir / "home", .config = dir / "cfg/config.json"};
  // These values are computed once per World, so {dead} forks one short-lived child each time a
  // World is built.
  std::vector<std::pair<std::string, std::string>> vars{
      {"{base}", daemon.base()}, {"{off}", off},         {"{pid}", std::to_string(::getpid())},
      {"{dead}", std::to_string(dead_pid())},          {"{dash}", dir / "cfg/dashboard.json"},
      {"{cfg}", dir / "cfg/config.json"},              {"{root}", dir.path()},
  };
  // This fills file contents, fallbacks and expected texts, so expectations can name this World's
  // ports and paths.
  std::string fill(const std::string& s) const { return replace_all(s, vars); }
};

// The outcome depends on the dashboard file, the config's dataDir, the machine-id file and the
// identity reply, taken together.
TEST(Discover, Outcomes) {
  using Files = std::vector<std::pair<std::string, std::string>>;  // under the temporary root
  // This is the machine-id location when config.json gives no usable dataDir.
  const std::string id_file = "home/.fernwick/machine-id";
  struct Case {
    std::string name;
    Files files;
    std::string fallback;
    std::optional<Reply> identity;  // absent: the fake answers {"id":"abc"}
    DiscoveryOutcome want;          // texts with {placeholders}
  } cases[] = {
      {"fallback, machine-id decides", {{id_file, "abc\n"}}, "{base}/", {}, DiscoveryOutcome::ours("{base}")},
      {"no machine-id: nothing expected", {}, "{base}", {}, DiscoveryOutcome::foreign("{base}", "abc")},
      {"answered id differs in case", {{id_file, "abc"}}, "{base}", Reply{.status = 200, .body = R"({"id":"ABC"})"},
       DiscoveryOutcome::foreign("{base}", "ABC")},
      {"dashboard pid 0", {{"cfg/dashboard.json", R"({"url":"{off}","id":"zzz","pid":0})"}, {id_file, "abc"}},
       "{base}", {}, DiscoveryOutcome::ours("{base}")},
      {"dashboard pid negative", {{"cfg/dashboard.json", R"({"url":"{off}","pid":-1})"}, {id_file, "abc"}},
       "{base}", {}, DiscoveryOutcome::ours("{base}")},
      {"dashboard pid dead", {{"cfg/dashboard.json", R"({"url":"{off}","pid":{dead}})"}, {id_file, "zzz"}},
       "{base}", {}, DiscoveryOutcome::foreign("{base}", "abc")},
      {"live dashboard, empty id: any id is foreign, machine-id unread",
       {{"cfg/dashboard.json", R"({"url":"{base}//","id":"","pid":{pid}})"}, {id_file, "abc"}}, "{off}", {},
       DiscoveryOutcome::foreign("{base}", "abc")},
      {"live dashboard with the id", {{"cfg/dashboard.json", R"({"url":"{base}","id":"abc","pid":{pid},"x":1})"}},
       "{off}", {}, DiscoveryOutcome::ours("{base}")},
      {"live dashboard as an array", {{"cfg/dashboard.json", R"(["{base}/","abc",{pid}])"}}, "{off}", {},
       DiscoveryOutcome::ours("{base}")},
      {"empty dashboard", {{"cfg/dashboard.json", ""}}, "{base}", {},
       DiscoveryOutcome::failed("{dash} is damaged: EOF while parsing a value at line 1 column 0")},
      {"dashboard without pid", {{"cfg/dashboard.json", R"({"url":"x"})"}}, "{base}", {},
       DiscoveryOutcome::failed("{dash} is damaged: missing field `pid` at line 1 column 11")},
      {"dashboard unreadable", {{"cfg/dashboard.json/x", ""}}, "{base}", {},
       DiscoveryOutcome::failed("read {dash}: Is a directory")},
      {"live dashboard with a bad url", {{"cfg/dashboard.json", R"({"url":"http://a b/","pid":{pid}})"}}, "{base}",
       {}, DiscoveryOutcome::failed("{dash}: bad dashboard address http://a b: invalid domain character")},
      {"bad fallback", {}, "nowhere", {},
       DiscoveryOutcome::failed("{dash}: bad dashboard address nowhere: relative URL without a base")},
      {"dataDir under ~",
       {{"cfg/config.json", R"({"dataDir":"~/work/fw"})"}, {"home/work/fw/machine-id", "abc"}, {id_file, "zzz"}},
       "{base}", {}, DiscoveryOutcome::ours("{base}")},
      {"dataDir absolute", {{"cfg/config.json", R"({"dataDir":"{root}/data"})"}, {"data/machine-id", " abc "}},
       "{base}", {}, DiscoveryOutcome::ours("{base}")},
      {"dataDir a number", {{"cfg/config.json", R"({"dataDir":5})"}, {id_file, "abc"}}, "{base}", {},
       DiscoveryOutcome::ours("{base}")},
      {"dataDir empty", {{"cfg/config.json", R"({"dataDir":""})"}, {id_file, "abc"}}, "{base}", {},
       DiscoveryOutcome::ours("{base}")},
      {"config an array", {{"cfg/config.json", R"(["~/x"])"}, {id_file, "abc"}}, "{base}", {},
       DiscoveryOutcome::ours("{base}")},
      {"config not JSON", {{"cfg/config.json", "{dataDir}"}}, "{base}", {},
       DiscoveryOutcome::failed("parse {cfg}: key must be a string at line 1 column 2")},
      {"machine-id unreadable", {{id_file + "/x", ""}}, "{base}", {},
       DiscoveryOutcome::failed("read {root}/" + id_file + ": Is a directory")},
      {"identity 404", {{id_file, "zzz"}}, "{base}", Reply{.status = 404, .body = R"({"error":"not found"})"},
       DiscoveryOutcome::ours("{base}")},
      {"identity 503", {{id_file, "zzz"}}, "{base}", Reply{.status = 503, .body = ""},
       DiscoveryOutcome::ours("{base}")},
      {"nothing listens", {{id_file, "zzz"}}, "{off}", {}, DiscoveryOutcome::ours("{off}")},
      {"identity 500", {{id_file, "abc"}}, "{base}", Reply{.status = 500, .body = R"({"error":"boom"})"},
       DiscoveryOutcome::failed("{base}: fernwick refused (HTTP 500): boom")},
      {"identity without id", {{id_file, "abc"}}, "{base}", Reply{.status = 200, .body = " {\"name\":\"x\"}\n"},
       DiscoveryOutcome::failed(R"({base}: /api/peer/identity: no id in {"name":"x"})")},
      {"identity not text", {{id_file, "abc"}}, "{base}", Reply{.status = 200, .body = "\xff"},
       DiscoveryOutcome::failed("{base}: read /api/peer/identity: the answer is not valid UTF-8")},
      {"identity id a number", {{id_file, "abc"}}, "{base}", Reply{.status = 200, .body = R"({"id":5})"},
       DiscoveryOutcome::failed(R"({base}: /api/peer/identity: no id in {"id":5})")},
      {"identity long", {{id_file, "abc"}}, "{base}", Reply{.status = 200, .body = std::string(300, 'y') + "\n"},
       DiscoveryOutcome::failed("{base}: /api/peer/identity: no id in " + std::string(200, 'y'))},
  };
  // Each case gets a fresh World, so its files, scripted reply and request log cannot leak into
  // the next case.
  for (const auto& c : cases) {
    World w;
    ASSERT_TRUE(w.daemon.ok()) << w.daemon.error();
    // Paths are relative to the temporary root and may create directories. Writing under "x/..."
    // turns the named file into a directory, which is how the unreadable cases are made.
    for (const auto& [rel, content] : c.files) write_file(w.dir / rel, w.fill(content), 0600);
    // Without a scripted reply, the fake gives its built-in identity answer.
    if (c.identity) w.daemon.set_reply("GET", "/api/peer/identity", *c.identity);
    // The expected id is not filled, because no case puts a placeholder in it.
    DiscoveryOutcome want = c.want;
    want.base = w.fill(want.base);
    want.text = w.fill(want.text);
    // The fallback is filled too. Cases such as "{base}/" and "{base}//" expect an outcome base
    // without the trailing slashes.
    auto got = discover_daemon(paths::daemon_paths(w.env), w.fill(c.fallback));
    EXPECT_EQ(got, want) << c.name << ": " << describe(got);
    // Whatever the outcome, any request that reached the fake must be the identity query and must
    // carry no Authorization header.
    for (const auto& r : w.daemon.requests()) {
      EXPECT_EQ(r.target, "/api/peer/identity") << c.name;
      EXPECT_FALSE(r.header("Authorization")) << c.name;
    }
  }
}

// The files are prepared once and only the environment changes between cases.
TEST(Discover, EnvironmentProblems) {
  TempDir dir;
  FakeDaemon daemon({.machine_id = "abc"});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  // The dataDir here is absolute, so the default data directory under HOME is never needed for
  // this config.
  write_file(dir / "abs/config.json", R"({"dataDir":")" + dir.path() + R"(/data"})", 0600);
  write_file(dir / "data/machine-id", "abc", 0600);
  struct Case {
    paths::Env env;
    DiscoveryOutcome want;
  } cases[] = {
      {{}, DiscoveryOutcome::failed("HOME is not set")},
      {{.config = "config.json"}, DiscoveryOutcome::failed("config path config.json has no directory")},
      // HOME is needed only for the default data directory.
      {{.config = dir / "none/config.json"}, DiscoveryOutcome::failed("HOME is not set")},
      {{.config = dir / "abs/config.json"}, DiscoveryOutcome::ours(daemon.base())},
  };
  // The live daemon is the fallback. Only the last case, whose config leads to the matching
  // machine-id in dir/data, gets as far as asking it.
  for (const auto& c : cases) {
    auto got = discover_daemon(paths::daemon_paths(c.env), daemon.base());
    EXPECT_EQ(got, c.want) << describe(got);
  }
}

// A pid that belongs to another user (kill fails with EPERM) still counts as live.
TEST(Discover, OtherUsersProcessIsLive) {
  // Files use mode 0644 and directories are opened to 0755 so the unprivileged child can read
  // them.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  paths::Env env{.home = dir / "home", .config = dir / "cfg/config.json"};
  // pid 1 belongs to root: as root we look at it from uid 65534, in a child
  // forked before the fake daemon's threads start.
  auto check = [&] {
    // The child was forked before the daemon existed, so it learns the daemon's base from a file.
    // It returns 2 when the file cannot be read, 0 on the expected outcome, and 1 after printing
    // the outcome it got.
    auto text = testing::read_file(dir / "cfg/base");
    if (!text) return 2;
    // Nothing is expected to answer on port 1 of the fallback. If pid 1 were judged dead, the
    // fallback would be chosen and the outcome would not match the dashboard's base.
    auto got = discover_daemon(paths::daemon_paths(env), "http://127.0.0.1:1");
    if (got == DiscoveryOutcome::ours(*text)) return 0;
    std::fprintf(stderr, "%s\n", describe(got).c_str());
    return 1;
  };
  // The child is created here, before the FakeDaemon below, as the comment on the check requires.
  testing::NobodyChild child(check);
  FakeDaemon daemon({.machine_id = "abc"});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  // The dashboard names pid 1 and the matching id "abc", so it is ours only if pid 1 counts as
  // live.
  write_file(dir / "cfg/dashboard.json", R"({"url":")" + daemon.base() + R"(","id":"abc","pid":1})", 0644);
  write_file(dir / "cfg/base", daemon.base(), 0644);
  ::chmod((dir / "cfg").c_str(), 0755);
  // As root, a kill on pid 1 would succeed and the EPERM path would not be exercised, so the check
  // runs in the child as another user. A non-root user normally gets EPERM for pid 1 directly.
  if (::geteuid() == 0) {
    auto status = child.go();
    if (!status) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(*status, 0);
  } else {
    EXPECT_EQ(check(), 0);
  }
  // Whichever way the check ran, discovery asked the dashboard's daemon exactly once.
  EXPECT_EQ(daemon.count("GET", "/api/peer/identity"), 1u);
}

// The cases cover the i32 bounds of pid, the positional array form, an overflowing pid, a repeated
// field and a missing url. An absent id reads as an empty string.
TEST(Discover, DashFileReader) {
  struct Case {
    std::string text;
    std::optional<DashFile> value;
    std::string error;
  } cases[] = {
      {R"({"url":"u","pid":2147483647})", DashFile{"u", "", 2147483647}, ""},
      {R"(["u","i",-2147483648])", DashFile{"u", "i", -2147483648}, ""},
      {R"({"url":"u","pid":2147483648})", {}, "invalid value: integer `2147483648`, expected i32"},
      {R"({"url":"u","url":"v","pid":1})", {}, "duplicate field `url`"},
      {R"({"pid":1})", {}, "missing field `url`"},
  };
  for (const auto& c : cases) {
    auto got = parse_dash_file(c.text);
    if (c.value) {
      // On failure, the parse error is printed so a rejected valid input shows why.
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(got->url, c.value->url);
      EXPECT_EQ(got->id, c.value->id);
      EXPECT_EQ(got->pid, c.value->pid);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().to_string().starts_with(c.error)) << c.text << ": " << got.error().to_string();
    }
  }
}

}  // namespace
}  // namespace fernwick_desktop::discover
