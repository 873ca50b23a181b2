/*
 * Checks two parts of daemon_status: the parser that turns a daemon's JSON status into a Status
 * record, and the probes that find the daemon program and report the local install's state. The
 * StatusRecords tests feed bodies to parse_status and compare either the parsed record or the
 * exact error text, with its line and column, against expectations. The DaemonState tests build
 * throwaway trees under a TempDir, point a paths::Env's PATH and home at them, and check which
 * program find_daemon_program picks and which state probe_local_install reports. Expectations that
 * depend on a system-wide install go through testing::system_daemon_program, so they hold whether
 * or not the machine has one.
 */
#include "daemon_status.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace fernwick_desktop::daemon_status {
namespace {

// A body with host, version, mode and a summary object of five counters, used as the base of the
// accepted cases and of the trailing-character errors.
const std::string kMinimal =
    R"({"host":"h","version":"1.0.0","mode":"active","summary":{"slots":1,"idle":1,"busy":0,"starting":0,"unhealthy":0}})";

// Repeats kMinimal but ends after the summary with a comma instead of the closing brace, so
// `extra` is spliced in as further top-level fields; error columns for these bodies count from
// this repeated prefix.
std::string with(const std::string& extra) {
  return R"({"host":"h","version":"1.0.0","mode":"active","summary":{"slots":1,"idle":1,"busy":0,"starting":0,"unhealthy":0},)" +
         extra + "}";
}

}  // namespace

TEST(StatusRecords, ReadsValuesAndDefaults) {
  // Fields absent from the body take defaults: an empty name prefix, no slots or events, the
  // stable channel and zero queued jobs.
  auto minimal = parse_status(kMinimal);
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(minimal->name_prefix, "");
  EXPECT_TRUE(minimal->slots.empty());
  EXPECT_TRUE(minimal->events.empty());
  EXPECT_EQ(minimal->updates.channel, Channel::Stable);
  EXPECT_EQ(minimal->summary.queued_jobs, 0u);

  // Fields may come in any order, and unknown ones (`extra`, a slot's `x`, the `auto` flag) are
  // ignored; slots, events and the summary may be objects or positional arrays, an event object
  // without a slot gets an empty one, and `mode` may be a one-key object naming its variant.
  auto full = parse_status(R"({"extra":{"nested":[1,{"a":[]}]},"updates":{"channel":"beta","auto":true},
    "events":[{"seq":-5,"kind":"job_finished","message":"job a completed with result: failure"},[7,"fw-1","k","m"]],
    "slots":[{"name":"fw-1","state":"backoff","lastError":"boom","x":null},["fw-2","idle"]],
    "namePrefix":"fw","summary":[3,1,2,0,0],"mode":{"drained":null},"version":"v2","host":"ws"})");
  ASSERT_TRUE(full) << full.error().to_string();
  // The five-element summary array yields six counters, the sixth left at zero.
  Status expected{"ws", "v2", Mode::Drained, Summary{3, 1, 2, 0, 0, 0}, "fw",
                  {Slot{"fw-1", "backoff", "boom"}, Slot{"fw-2", "idle", ""}},
                  {Event{-5, "", "job_finished", "job a completed with result: failure"}, Event{7, "fw-1", "k", "m"}},
                  Updates{Channel::Beta}};
  EXPECT_EQ(*full, expected);

  // A positional Status needs only its first four elements, although the error cases below name a
  // struct of eight.
  auto array = parse_status(R"(["h", "v", "active", [3, 1, 2, 0, 0]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->summary, (Summary{3, 1, 2, 0, 0, 0}));
  // An empty updates object or array keeps the defaults, unknown top-level keys and the largest
  // i64 seq are accepted, and trailing whitespace does not count as trailing characters.
  EXPECT_TRUE(parse_status(with(R"("updates":{})")));
  EXPECT_TRUE(parse_status(with(R"("updates":[])")));
  EXPECT_TRUE(parse_status(with(R"("mode2":1,"events":[{"seq":9223372036854775807,"kind":"k","message":"m"}])")));
  EXPECT_TRUE(parse_status(kMinimal + "  \n"));
}

TEST(StatusRecords, ErrorsNameTheProblemAndItsPlace) {
  // Each error names the position where parsing stopped, with an empty body at column 0. Summary
  // arrays need at least five elements and event arrays exactly four; u32 counters reject values
  // above 4294967295, negatives, and any float, even 2.0.
  struct Case { std::string body, error; } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `host` at line 1 column 2"},
      {R"({"host":"a","host":"b"})", "duplicate field `host` at line 1 column 18"},
      {R"(["h", "v"])", "invalid length 2, expected struct Status with 8 elements at line 1 column 10"},
      {R"({"host":"h","version":"1","mode":"paused"})",
       "unknown variant `paused`, expected one of `active`, `draining`, `drained`, `setup` at line 1 column 41"},
      {with(R"("updates":null)"), "invalid type: null, expected struct Updates at line 1 column 127"},
      {with(R"("updates":{"channel":"nightly"})"),
       "unknown variant `nightly`, expected `stable` or `beta` at line 1 column 143"},
      {with(R"("slots":null)"), "invalid type: null, expected a sequence at line 1 column 125"},
      {with(R"("slots":[{"name":"a"}])"), "missing field `state` at line 1 column 134"},
      {with(R"("events":[[1,"s","k"]])"), "invalid length 3, expected struct Event with 4 elements at line 1 column 134"},
      {with(R"("events":[{"seq":1.5,"kind":"k","message":"m"}])"),
       "invalid type: floating point `1.5`, expected i64 at line 1 column 133"},
      {R"({"host":"h","version":"1","mode":"active","summary":{"slots":4294967296,"idle":0,"busy":0,"starting":0,"unhealthy":0}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 71"},
      {R"({"host":"h","version":"1","mode":"active","summary":{"slots":1,"idle":0,"busy":-1,"starting":0,"unhealthy":0}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 81"},
      {R"({"host":"h","version":"1","mode":"active","summary":{"slots":1,"idle":0,"busy":2.0,"starting":0,"unhealthy":0}})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 82"},
      {R"({"host":"h","version":"1","mode":"active","summary":[1,1,1,1]})",
       "invalid length 4, expected struct Summary with 6 elements at line 1 column 61"},
      {R"({"host":"h","version":"1","mode":5})", "expected value at line 1 column 34"},
      {"null", "invalid type: null, expected struct Status at line 1 column 4"},
      {kMinimal + " {}", "trailing characters at line 1 column 115"},
      {kMinimal + "x", "trailing characters at line 1 column 114"},
  };
  for (auto& c : cases) {
    auto s = parse_status(c.body);
    ASSERT_FALSE(s) << c.body;
    EXPECT_EQ(s.error().to_string(), c.error) << c.body;
  }
}

// PATH `b::c:d:a` is searched in order: b's file lacks the execute bit, the empty entry is
// skipped, c's match is a directory, so d wins, and the symlink's own path is returned rather than
// the script it points to.
TEST(DaemonState, FindsTheDaemonProgram) {
  testing::TempDir dir;
  testing::write_script(dir / "a/fernwick", "exit 0\n");
  testing::write_file(dir / "b/fernwick", "not executable", 0644);
  ::mkdir((dir / "c").c_str(), 0755);
  ::mkdir((dir / "c/fernwick").c_str(), 0755);
  ::mkdir((dir / "d").c_str(), 0755);
  ::symlink((dir / "a/fernwick").c_str(), (dir / "d/fernwick").c_str());
  paths::Env env;
  env.path = dir / "b" + "::" + dir / "c" + ":" + dir / "d" + ":" + dir / "a";
  EXPECT_EQ(find_daemon_program(env), dir / "d/fernwick");
  // With PATH reduced to the non-executable file, only the fixed system directories and
  // ~/.local/bin under env.home are left to search.
  env.path = dir / "b";
  env.home = dir / "home";
  // Only a system-wide install could be found now, and it comes before ~/.local/bin.
  const auto system_program = testing::system_daemon_program();
  EXPECT_EQ(find_daemon_program(env), system_program);
  testing::write_script(dir / "home/.local/bin/fernwick", "exit 0\n");
  // The script in ~/.local/bin is the answer only where no system-wide program exists.
  EXPECT_EQ(find_daemon_program(env), system_program.value_or(dir / "home/.local/bin/fernwick"));
}

// Empty and relative PATH entries name the working directory: a program
// found there is never the daemon, whatever else the machine has.
TEST(DaemonState, IgnoresRelativePathEntries) {
  testing::TempDir dir;
  testing::write_script(dir / "fernwick", "exit 0\n");
  testing::write_script(dir / "bin/fernwick", "exit 0\n");
  // The working directory is moved into the temporary tree so that the relative entries really do
  // name the scripts there, and it is restored afterwards.
  const std::string old_cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // A bare dot, a relative directory, an empty PATH, an empty entry before a dot, and a ./ path.
  for (const char* path : {".", "bin", "", ":.", "./bin:."}) {
    paths::Env env;
    env.path = path;
    // Only the fixed system directories are left to search; the scripts in
    // the working directory must never be the answer.
    EXPECT_EQ(find_daemon_program(env), testing::system_daemon_program()) << "PATH=" << path;
  }
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
}

TEST(DaemonState, ProbesTheLocalInstall) {
  testing::TempDir dir;
  paths::Env env;
  env.home = dir.path();
  env.path = dir / "bin";
  // A system-wide install counts wherever PATH points.
  auto none = probe_local_install(env, paths::daemon_paths(env));
  EXPECT_EQ(none.is<NotInstalled>(), !testing::system_daemon_program());
  testing::write_script(dir / "bin/fernwick", "exit 0\n");
  // A program without the config file gives NotSetUp, which carries the expected config path under
  // env.home and whether the user unit exists.
  auto not_set_up = probe_local_install(env, paths::daemon_paths(env));
  ASSERT_TRUE(not_set_up.is<NotSetUp>());
  EXPECT_EQ(not_set_up.as<NotSetUp>()->config_path, dir / ".fernwick/config.json");
  EXPECT_FALSE(not_set_up.as<NotSetUp>()->unit_exists);
  // With the config file present, even at mode 0000, and the user unit written, the probe moves on
  // to Stopped.
  testing::write_file(dir / ".fernwick/config.json", "{}", 0000);
  testing::write_file(dir / ".config/systemd/user/fernwick.service", "[Unit]\n");
  auto stopped = probe_local_install(env, paths::daemon_paths(env));
  ASSERT_TRUE(stopped.is<Stopped>());
  EXPECT_TRUE(stopped.as<Stopped>()->unit_exists);
  // Stopped and Unreachable share one title; the other three states shown each have their own.
  EXPECT_EQ(state_title(stopped), "Not connected");
  EXPECT_EQ(state_title(not_set_up), "Not set up");
  EXPECT_EQ(state_title(DaemonState{Broken{"x"}}), "Needs attention");
  EXPECT_EQ(state_title(DaemonState{Unreachable{"n", "u", "e"}}), "Not connected");
  EXPECT_EQ(state_title(DaemonState{NotInstalled{}}), "Fernwick is not installed");
}

}  // namespace fernwick_desktop::daemon_status
