/*
 * Checks the path and settings layer. Env snapshots of environment variables become desktop,
 * service, autostart and daemon paths, each a PathResult holding either a path or an error text.
 * Prefs settings are parsed, encoded, loaded and saved. The save tests drive the real file system
 * through TempDir, including a forked child run as another user and two forked writers racing a
 * reading parent, to check modes, failure messages and that the settings file is only ever
 * replaced whole.
 */
#include "paths.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/test_util.h"

namespace fernwick_desktop::paths {
namespace {
using testing::TempDir;
}

// XDG_CONFIG_HOME replaces HOME/.config for the three desktop paths, while the daemon config stays
// under HOME. A trailing slash on either value is not doubled, and a relative XDG value is used as
// given. The config field alone is enough for the daemon config when HOME is missing.
TEST(Paths, DerivedFromTheEnvironmentSnapshot) {
  struct Case {
    Env env;
    std::string settings, unit, autostart, daemon_config;
  } cases[] = {
      {{.home = "/home/u"}, "/home/u/.config/fernwick-desktop/settings.json",
       "/home/u/.config/systemd/user/fernwick.service", "/home/u/.config/autostart/fernwick-desktop.desktop",
       "/home/u/.fernwick/config.json"},
      {{.home = "/home/u/", .xdg_config_home = "/x/"}, "/x/fernwick-desktop/settings.json",
       "/x/systemd/user/fernwick.service", "/x/autostart/fernwick-desktop.desktop", "/home/u/.fernwick/config.json"},
      {{.home = "/h", .xdg_config_home = "rel"}, "rel/fernwick-desktop/settings.json", "rel/systemd/user/fernwick.service",
       "rel/autostart/fernwick-desktop.desktop", "/h/.fernwick/config.json"},
      {{.config = "/etc/f.json"}, "HOME is not set", "HOME is not set", "HOME is not set", "/etc/f.json"},
      {{}, "HOME is not set", "HOME is not set", "HOME is not set", "HOME is not set"},
  };
  // Flattens a result or its error into one string so each case can list either.
  auto text = [](const PathResult& r) { return r ? *r : r.error(); };
  for (auto& c : cases) {
    EXPECT_EQ(text(settings_path(c.env)), c.settings);
    EXPECT_EQ(text(service_unit_path(c.env)), c.unit);
    EXPECT_EQ(text(autostart_entry_path(c.env)), c.autostart);
    EXPECT_EQ(text(daemon_config_path(c.env)), c.daemon_config);
  }
  // The temporary path is the settings path with ".tmp" appended, so it sits in the same
  // directory.
  EXPECT_EQ(temporary_settings_path("/x/fernwick-desktop/settings.json"), "/x/fernwick-desktop/settings.json.tmp");
}

// read_env reads the real process environment, so each variable it consults is set or cleared
// first; these changes stay in effect for the rest of the test process.
TEST(Paths, EmptyVariablesCountAsUnset) {
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("FERNWICK_CONFIG", "", 1);
  ::setenv("PATH", "/bin:\xff", 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  Env env = read_env();
  EXPECT_EQ(env.home, "/home/u");
  EXPECT_FALSE(env.xdg_config_home);
  EXPECT_FALSE(env.config);
  EXPECT_FALSE(env.xdg_runtime_dir);
  // Empty values count as unset, and the invalid byte 0xff in PATH comes back as the UTF-8
  // replacement character EF BF BD instead of failing the read.
  EXPECT_EQ(env.path, "/bin:\xef\xbf\xbd");
  EXPECT_EQ(*settings_path(env), "/home/u/.config/fernwick-desktop/settings.json");
}

// The daemon's files, from one record that every reader of them shares.
TEST(Paths, DaemonFilesBesideItsConfig) {
  // dashboard.json and local-admin.token sit in the directory of the config path, whatever chose
  // it. machine-id follows dataDir: absent or empty means HOME/.fernwick, "~/" expands against
  // HOME, a trailing slash is dropped and a relative value stays relative. A custom config path
  // does not move the default machine-id, which still needs HOME.
  struct Case {
    Env env;
    std::string config, dashboard, token;
    std::vector<std::pair<std::optional<std::string>, std::string>> machine_id;  // dataDir -> path
  } cases[] = {
      {{.home = "/home/u"}, "/home/u/.fernwick/config.json", "/home/u/.fernwick/dashboard.json",
       "/home/u/.fernwick/local-admin.token",
       {{std::nullopt, "/home/u/.fernwick/machine-id"},
        {"", "/home/u/.fernwick/machine-id"},
        {"~/work/fw", "/home/u/work/fw/machine-id"},
        {"/srv/fw/", "/srv/fw/machine-id"},
        {"rel", "rel/machine-id"}}},
      {{.home = "/home/u", .config = "/etc/fw/c.json"}, "/etc/fw/c.json", "/etc/fw/dashboard.json",
       "/etc/fw/local-admin.token", {{std::nullopt, "/home/u/.fernwick/machine-id"}}},
      {{.config = "/c.json"}, "/c.json", "/dashboard.json", "/local-admin.token",
       {{std::nullopt, "HOME is not set"}, {"~/x", "HOME is not set"}, {"/d", "/d/machine-id"}}},
      {{.config = "c.json"}, "c.json", "config path c.json has no directory", "config path c.json has no directory", {}},
      {{}, "HOME is not set", "HOME is not set", "HOME is not set", {{std::nullopt, "HOME is not set"}}},
  };
  auto text = [](const PathResult& r) { return r ? *r : r.error(); };
  for (const auto& c : cases) {
    // "/c.json" has "/" as its directory, giving "/dashboard.json", while "c.json" has none, so
    // the files beside it fail; "/d" needs no HOME but "~/x" does.
    DaemonPaths daemon = daemon_paths(c.env);
    EXPECT_EQ(text(daemon.config), c.config);
    EXPECT_EQ(text(daemon.dashboard), c.dashboard);
    EXPECT_EQ(text(daemon.admin_token), c.token);
    for (const auto& [data_dir, want] : c.machine_id)
      EXPECT_EQ(text(machine_id_path(daemon, data_dir)), want) << c.config << " " << data_dir.value_or("(none)");
  }
}

TEST(Prefs, ReadsObjectsAndArraysStrictly) {
  // Remote fields are url, name, token in that order, the same order as its array form below.
  Remote r{"http://m:8825", "m", "tok"};
  // Objects ignore unknown fields at any depth and accept fields in any order. Arrays are
  // positional in the order notifications, loginDefaultApplied, remote, feedbackDeviceId, and a
  // short array leaves later fields at their defaults, so "[false]" gives notifications false.
  struct Case { std::string in; std::optional<Prefs> value; std::string error; } cases[] = {
      {"{}", Prefs{}, ""},
      {" {\"other\": [1, {\"x\": null}], \"loginDefaultApplied\": true} ", Prefs{true, true, {}, {}}, ""},
      {"{\"notifications\":false,\"remote\":{\"token\":\"tok\",\"url\":\"http://m:8825\",\"name\":\"m\",\"x\":1},"
       "\"feedbackDeviceId\":\"d\"}",
       Prefs{false, false, r, "d"}, ""},
      {"[true, false, null, null]", Prefs{}, ""},
      {"[false]", Prefs{false, false, {}, {}}, ""},
      {"[true, true, [\"http://m:8825\", \"m\", \"tok\"]]", Prefs{true, true, r, {}}, ""},
      {"", {}, "EOF while parsing a value at line 1 column 0"},
      {"{\"notifications\": true, \"notifications\": false}", {}, "duplicate field `notifications` at line 1 column 39"},
      {"{\"notifications\": \"yes\"}", {}, "invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {"{\"notifications\": null}", {}, "invalid type: null, expected a boolean at line 1 column 22"},
      {"[true, false, null, null, 1]", {}, "trailing characters at line 1 column 27"},
      {"null", {}, "invalid type: null, expected struct Prefs at line 1 column 4"},
      {"{\"remote\": {\"url\": \"u\", \"name\": \"n\"}}", {}, "missing field `token` at line 1 column 36"},
      {"{\"remote\": [\"u\", \"n\"]}", {}, "invalid length 2, expected struct Remote with 3 elements at line 1 column 21"},
      {"{\"feedbackDeviceId\": 5}", {}, "invalid type: integer `5`, expected a string at line 1 column 22"},
      {"{} {}", {}, "trailing characters at line 1 column 4"},
  };
  // Duplicate fields, null for a boolean, extra array elements, two top-level values, a top-level
  // null and an incomplete Remote all fail. Each message ends with the line and column where
  // parsing stopped, column 0 for empty input.
  for (auto& c : cases) {
    auto p = parse_prefs(c.in);
    if (c.value) {
      ASSERT_TRUE(p) << c.in << ": " << p.error().to_string();
      EXPECT_EQ(*p, *c.value) << c.in;
    } else {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().to_string(), c.error) << c.in;
    }
  }
}

TEST(Prefs, EncodesExactBytes) {
  // The bytes are fixed: two-space indentation, keys in field order, null for an empty remote or
  // device id, an escaped quote inside a value, and no trailing newline.
  EXPECT_EQ(encode_prefs(Prefs{}),
            "{\n  \"notifications\": true,\n  \"loginDefaultApplied\": false,\n  \"remote\": null,\n"
            "  \"feedbackDeviceId\": null\n}");
  Prefs p{false, true, Remote{"https://m", "m\"1", "t"}, "id"};
  EXPECT_EQ(encode_prefs(p),
            "{\n  \"notifications\": false,\n  \"loginDefaultApplied\": true,\n  \"remote\": {\n"
            "    \"url\": \"https://m\",\n    \"name\": \"m\\\"1\",\n    \"token\": \"t\"\n  },\n"
            "  \"feedbackDeviceId\": \"id\"\n}");
  // Parsing the encoded bytes must give back an equal Prefs.
  auto back = parse_prefs(encode_prefs(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(Prefs, LoadReportsMissingDamagedAndUnreadable) {
  TempDir dir;
  auto path = dir / "settings.json";
  // A missing file is not an error and yields the defaults.
  auto missing = load_prefs(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Prefs{});

  testing::write_file(path, "{\"notifications\": 1}");
  // Errors name the step and the path: "parse" for a value of the wrong type, "read" for bytes
  // that are not UTF-8 or for a path that is a directory.
  EXPECT_EQ(load_prefs(path).error(),
            "parse " + path + ": invalid type: integer `1`, expected a boolean at line 1 column 19");
  testing::write_file(path, "{\"feedbackDeviceId\": \"\xff\"}");
  EXPECT_EQ(load_prefs(path).error(), "read " + path + ": stream did not contain valid UTF-8");
  ::mkdir((dir / "dir.json").c_str(), 0700);
  EXPECT_EQ(load_prefs(dir / "dir.json").error(), "read " + (dir / "dir.json") + ": Is a directory");
  EXPECT_EQ(testing::read_file(path), "{\"feedbackDeviceId\": \"\xff\"}");  // loading never rewrites
}

TEST(Prefs, SaveCreatesPrivateDirectoriesAndFile) {
  TempDir dir;
  auto path = dir / "cfg/fernwick-desktop/settings.json";
  ::umask(022);
  Prefs p{false, false, Remote{"http://m:8825", "m", "secret"}, {}};
  ASSERT_TRUE(save_prefs(path, p));
  // With umask 022, plain creation would give 0755 directories and a 0644 file, so the 0700 and
  // 0600 checked here are not what the umask alone produces.
  EXPECT_EQ(testing::file_mode(dir / "cfg"), 0700);
  EXPECT_EQ(testing::file_mode(dir / "cfg/fernwick-desktop"), 0700);
  EXPECT_EQ(testing::file_mode(path), 0600);
  EXPECT_EQ(testing::read_file(path), encode_prefs(p));
  // After a successful save no temporary file remains.
  EXPECT_EQ(testing::file_mode(dir / "cfg/fernwick-desktop/settings.json.tmp"), -1);

  // A leftover temporary file with loose permissions is made private before use.
  testing::write_file(dir / "cfg/fernwick-desktop/settings.json.tmp", "stale", 0666);
  ASSERT_TRUE(save_prefs(path, Prefs{}));
  // The stale 0666 temporary file does not pass its loose mode on to the saved file.
  EXPECT_EQ(testing::file_mode(path), 0600);
  EXPECT_EQ(testing::read_file(path), encode_prefs(Prefs{}));
}

TEST(Prefs, FailedSavesLeaveTheOldFile) {
  TempDir dir;
  auto path = dir / "settings.json";
  testing::write_file(path, "old", 0600);

  // A temporary path that is a symbolic link is not followed.
  ::symlink((dir / "elsewhere").c_str(), (dir / "settings.json.tmp").c_str());
  // The save fails at the write step with the symbolic-link error, and the link's target
  // "elsewhere" is never created.
  auto linked = save_prefs(path, Prefs{});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "write " + path + ".tmp: Too many levels of symbolic links");
  EXPECT_EQ(testing::file_mode(dir / "elsewhere"), -1);
  ::unlink((dir / "settings.json.tmp").c_str());

  ::mkdir((dir / "settings.json.tmp").c_str(), 0700);
  // A directory in the temporary file's place also fails at the write step.
  EXPECT_EQ(save_prefs(path, Prefs{}).error(), "write " + path + ".tmp: Is a directory");
  ::rmdir((dir / "settings.json.tmp").c_str());

  testing::write_file(dir / "file", "x");
  // A regular file where a parent directory should be fails at "create", naming the blocking path.
  EXPECT_EQ(save_prefs(dir / "file/settings.json", Prefs{}).error(), "create " + (dir / "file") + ": File exists");
  // A bare file name has no directory to create or write into, so it is refused.
  EXPECT_EQ(save_prefs("settings.json", Prefs{}).error(), "settings.json has no directory");
  // None of these failures touched the existing settings file.
  EXPECT_EQ(testing::read_file(path), "old");
}

TEST(Prefs, FailedRenameKeepsSettingsAndLeavesTemporaryFile) {
  TempDir dir;
  // In a sticky directory another user's settings.json cannot be replaced.
  auto sticky = dir / "sticky";
  ::mkdir(sticky.c_str(), 01777);
  ::chmod(sticky.c_str(), 01777);
  ::chmod(dir.path().c_str(), 0755);
  // The sticky directory's mode is set again with chmod because mkdir's mode is masked by the
  // process umask. The TempDir is opened to 0755 so the unprivileged child can reach it.
  auto path = sticky + "/settings.json";
  // This settings.json belongs to the test's user, so in the sticky directory the child may create
  // settings.json.tmp but may not rename over it.
  testing::write_file(path, "old", 0644);
  // The child returns 0 only when the save fails at the "replace" step with "Operation not
  // permitted"; run_as_nobody gives no value when it cannot switch user, and the test then skips.
  auto child = testing::run_as_nobody([&] {
    auto r = save_prefs(path, Prefs{});
    return !r && r.error() == "replace " + path + ": Operation not permitted" ? 0 : 1;
  });
  if (!child) GTEST_SKIP() << "needs root to drop to another user";
  EXPECT_EQ(*child, 0);
  EXPECT_EQ(testing::read_file(path), "old");
  // The write step had already finished, so the temporary file keeps the new contents while the
  // old file is untouched.
  EXPECT_EQ(testing::read_file(path + ".tmp"), encode_prefs(Prefs{}));
}

TEST(Prefs, ConcurrentSavesFromTwoProcessesNeverDamageTheFile) {
  TempDir dir;
  auto path = dir / "cfg/settings.json";
  // The writers' records differ in length, so bytes of two saves mixed in one
  // file never read back as either.
  auto record = [](int writer, int save) {
    Prefs p;
    p.notifications = writer == 0;
    // Writer 0 sets notifications and pads with 30000 bytes, writer 1 with 11000; the id starts
    // "writer-save-", so a reader can rebuild the exact record.
    p.feedback_device_id = fmt::format("{}-{}-{}", writer, save, std::string(writer == 0 ? 30000 : 11000, 'x'));
    return p;
  };
  constexpr int kSaves = 300;
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ends with _exit, so it runs none of the copied exit handlers or test teardown. It
    // reports failure if any of its 300 saves failed, printing only the first error.
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kSaves; ++i)
        if (auto saved = save_prefs(path, record(w, i)); !saved && failed++ == 0)
          std::fprintf(stderr, "writer %d: %s\n", w, saved.error().c_str());
      ::_exit(failed == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  // One of the written records, whole, or no file yet while they start.
  auto whole_record = [&](const std::optional<std::string>& text, bool finished) {
    // No file is acceptable only before the writers have finished.
    if (!text) return !finished;
    auto p = parse_prefs(*text);
    if (!p || !p->feedback_device_id) return false;
    int w = -1, i = -1;
    // The writer and save numbers are read back from the device id, then that record is rebuilt
    // and compared byte for byte, so a file that parses but mixes or truncates records still
    // fails.
    if (std::sscanf(p->feedback_device_id->c_str(), "%d-%d-", &w, &i) != 2 || w < 0 || w > 1) return false;
    return *text == encode_prefs(record(w, i));
  };
  std::optional<std::string> damaged;
  // The parent keeps reading while polling with WNOHANG, so it samples the file through both
  // writers' runs; a reaped pid is set to -1 so it is not waited on again.
  for (int running = 2; running > 0;) {
    auto text = testing::read_file(path);
    // Only the first bad read is kept, for the failure message.
    if (!damaged && !whole_record(text, false)) damaged = text;
    for (auto& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer's save failed";
        pid = -1;
        --running;
      }
    }
  }
  // The message after << is evaluated only when the expectation fails, which is exactly when
  // damaged holds a value.
  EXPECT_FALSE(damaged) << "read while saving: " << damaged->substr(0, 200);
  auto last = testing::read_file(path);
  // After both writers finish, the file must exist and hold one whole record.
  EXPECT_TRUE(whole_record(last, true)) << "read after saving: " << last.value_or("(no file)").substr(0, 200);
  EXPECT_EQ(testing::file_mode(path + ".tmp"), -1);  // taking turns leaves no file behind
}

}  // namespace fernwick_desktop::paths
