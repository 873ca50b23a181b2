// The diagnostics report: the masking rules as tables, os-release reading,
// and --diagnostics end to end against the fake daemon with fake
// `systemctl` and `uname` on PATH.
#include "diag.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon_client.h"
#include "support/fake_daemon.h"
#include "support/test_util.h"

namespace fernwick_desktop::diag {
namespace {

using testing::FakeDaemon;
using testing::Reply;
using testing::TempDir;

// The table pins down redact_words: the word after a case-insensitive "bearer" plus any whitespace
// (a no-break space, or blank lines) is masked, quotes around it stay, a second "bearer" is itself
// masked and so is the word after it, and ghp_/gho_/ghu_/ghs_/ghr_ and github_pat_ words need nine
// characters after the prefix; "Bearer:" and uppercase GHP_ are left alone.
TEST(RedactWords, TokenLikeWordsAndTheWordAfterBearer) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Authorization: Bearer abcdef", "Authorization: Bearer [redacted]"},
      {"BEARER   xyz\n", "BEARER   [redacted]\n"},
      {"bearer \"ab\"", "bearer \"[redacted]\""},
      {"bearer\u00a0secret", "bearer\u00a0[redacted]"},
      {"bearer bearer secret tail", "bearer [redacted] [redacted] tail"},
      {"Bearer: abcdef", "Bearer: abcdef"},
      {"bearer", "bearer"},
      {"a bearer\n\n  x y", "a bearer\n\n  [redacted] y"},
      {"ghp_123456789", "[redacted]"},
      {"ghp_12345678", "ghp_12345678"},
      {"gho_abcdefghi ghu_abcdefghi ghs_abcdefghi ghr_abcdefghi", "[redacted] [redacted] [redacted] [redacted]"},
      {"GHP_123456789 ghx_123456789", "GHP_123456789 ghx_123456789"},
      {"github_pat_123456789", "[redacted]"},
      {"github_pat_12345678", "github_pat_12345678"},
      {R"({"token": "ghp_abcdefghijklmnop", "n": 1})", R"({"token": "[redacted]", "n": 1})"},
      {"it's 'ghs_abcdefghijk'", "it's '[redacted]'"},
      {"\tline one\r\nline two\n", "\tline one\r\nline two\n"},
      {"", ""},
  };
  // Streaming c.in names the failing row, since the table rows carry no names of their own.
  for (const auto& c : cases) EXPECT_EQ(redact_words(c.in), c.out) << c.in;
}

// Explicit secrets are masked before the home path turns into ~, so a secret that contains the
// home path is masked whole rather than left as "~/tok12345"; secrets under eight bytes stay
// visible, home "/" changes nothing, and the home match is a plain substring, so "x/home/uz"
// becomes "x~z".
TEST(Redact, SecretsThenHomeThenWords) {
  struct Case {
    std::string in;
    std::vector<std::string> secrets;
    std::optional<std::string> home;
    std::string out;
  } cases[] = {
      {"t=abcdefgh!", {"abcdefgh"}, {}, "t=[redacted]!"},
      {"t=abcdefg!", {"abcdefg"}, {}, "t=abcdefg!"},  // 7 bytes: too short to mask
      {"a SECRET1234 b SECRET1234", {"SECRET1234", "other-token"}, {}, "a [redacted] b [redacted]"},
      {"/home/u/.fernwick and x/home/uz", {}, "/home/u", "~/.fernwick and x~z"},
      {"/ stays /", {}, "/", "/ stays /"},
      {"/home/u/tok12345", {"/home/u/tok12345"}, "/home/u", "[redacted]"},
      {"Bearer /home/u", {}, "/home/u", "Bearer [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in, c.secrets, c.home), c.out) << c.in;
}

// Token files the strict client reader refuses, world-readable (0644) or short, are still read for
// masking, with surrounding whitespace trimmed; the \xff\xfe bytes, a blank file, a FIFO, a
// missing path and a directory all give nullopt.
TEST(AdminTokenForMasking, ReadsFilesTheStrictReaderRefuses) {
  TempDir dir;
  testing::write_file(dir / "open.token", "  shared-with-everyone \n", 0644);
  testing::write_file(dir / "short.token", "shorttok\n", 0600);
  testing::write_file(dir / "binary.token", "\xff\xfe", 0600);
  testing::write_file(dir / "blank.token", " \n", 0600);
  // The FIFO is created with no writer, so any read that waited for data would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.token").c_str(), 0600), 0);
  EXPECT_EQ(admin_token_for_masking(dir / "open.token"), "shared-with-everyone");
  EXPECT_EQ(admin_token_for_masking(dir / "short.token"), "shorttok");
  EXPECT_EQ(admin_token_for_masking(dir / "binary.token"), std::nullopt);
  EXPECT_EQ(admin_token_for_masking(dir / "blank.token"), std::nullopt);
  EXPECT_EQ(admin_token_for_masking(dir / "fifo.token"), std::nullopt);  // returns at once, no writer needed
  EXPECT_EQ(admin_token_for_masking(dir / "missing.token"), std::nullopt);
  EXPECT_EQ(admin_token_for_masking(dir.path()), std::nullopt);
}

// Any token the client would send is masked: the lenient read reaches as
// far as the strict one does.
TEST(AdminTokenForMasking, CoversEveryTokenTheClientWouldUse) {
  TempDir dir;
  // With the space and line end around it, the largest file the client reads.
  for (std::size_t size : {std::size_t{32}, std::size_t{64 * 1024 + 1}, std::size_t{1024 * 1024 - 2}}) {
    // Each size gets its own file, so one row cannot leave a file that a later row reads.
    const std::string path = dir / ("t" + std::to_string(size));
    testing::write_file(path, " " + std::string(size, 'k') + "\n", 0600);
    // The strict reader is the reference: it must accept each file, and the lenient reader must
    // then return the identical trimmed token.
    auto used = daemon_client::read_local_admin_token(path);
    ASSERT_TRUE(used) << size << ": " << used.error();
    auto masked = admin_token_for_masking(path);
    EXPECT_TRUE(masked && *masked == *used) << size;  // not printed: a megabyte of k
  }
}

// The table shows what distribution returns: the first PRETTY_NAME wins, a trailing \r is dropped
// and the surrounding quotes are stripped while inner quotes stay. An empty quoted value stays
// empty. An indented key, invalid bytes or a missing file give "unknown distribution".
TEST(Distribution, PrettyNameWithoutItsQuotes) {
  struct Case {
    std::optional<std::string> file;
    std::string want;
  } cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Arch Linux\r\nPRETTY_NAME=second\n", "Arch Linux"},
      {"PRETTY_NAME=\"\"", ""},
      {"PRETTY_NAME=\"\"Odd \"quoted\" name\"", "Odd \"quoted\" name"},
      {" PRETTY_NAME=\"indented\"\nNAME=x", "unknown distribution"},
      {"PRETTY_NAME=\xff", "unknown distribution"},
      {std::nullopt, "unknown distribution"},
  };
  for (const auto& c : cases) {
    // A fresh TempDir per row means the missing-file row really has no os-release left over from
    // an earlier row.
    TempDir dir;
    if (c.file) testing::write_file(dir / "os-release", *c.file);
    EXPECT_EQ(distribution(dir / "os-release"), c.want) << c.file.value_or("(missing)");
  }
}

// The same token goes to the fake daemon and into the home's token file, so the command can
// authenticate and the tests can check that the token never reaches the output.
const std::string kToken = "0123456789abcdef0123456789abcdef-token";

// --diagnostics as the real binary: a private HOME, fake programs on PATH.
class DiagnosticsCommand : public ::testing::Test {
 protected:
  // uname prints its padded line only for the -srm arguments, so the expected " · FakeOS 9.9
  // x86_64" shows both the arguments used and the trimming; systemctl echoes its arguments and
  // prints the home path so its section shows home masked as ~.
  void SetUp() override {
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    testing::write_daemon_home(home.path(), daemon, kToken, "abc");
    testing::write_script(home / "bin/uname", "[ \"$*\" = -srm ] && echo '  FakeOS 9.9 x86_64  '\n");
    testing::write_script(home / "bin/systemctl",
                          "echo \"$@\"\necho 'Active: active (running) in " + home.path() + "'\n");
  }

  // home/bin comes first on PATH so the fake scripts shadow the real programs, while /usr/bin and
  // /bin still supply the tools the scripts use.
  testing::RunResult run() {
    return testing::run_program(
        {.args = {"--diagnostics"}, .env = {{"HOME", home.path()}, {"PATH", home / "bin" + ":/usr/bin:/bin"}}, .stdin_data = {}});
  }

  // The distribution part comes from the host's own /etc/os-release, so the expectation matches
  // whatever machine runs the test; only the uname part is fixed.
  std::string os_line() const { return "OS: " + distribution("/etc/os-release") + " \u00b7 FakeOS 9.9 x86_64\n"; }

  TempDir home;
  // The daemon gets the same token and machine id "abc" that SetUp writes into the home.
  FakeDaemon daemon{{.token = kToken, .machine_id = "abc"}};
};

// summary [2,1,1,0,0] is reported as "1 of 2 runners busy"; in the note, "abc," after Bearer is
// masked whole, comma included, then the ghp_ word is masked too, giving "Bearer [redacted]
// [redacted]".
TEST_F(DiagnosticsCommand, ThisMachineWithEverythingMasked) {
  // The token file fails the strict checks (readable by others) and is still masked.
  ::chmod((home / ".fernwick/local-admin.token").c_str(), 0644);
  // The autostart entry merely existing is enough to report "Start at login: on".
  testing::write_file(home / ".config/autostart/fernwick-desktop.desktop", "[Desktop Entry]\n");
  const std::string body = R"({"host":"fakehost","version":"1.2.3","mode":"active","summary":[2,1,1,0,0],)"
                           R"("note":"token )" + kToken + R"( at )" + home.path() + R"(/x, Bearer abc, ghp_0123456789"})";
  daemon.set_status_body(body);
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Fernwick diagnostics\n"
            "App: fernwick-desktop 0.36.1\n" +
                os_line() +
                "Showing: this machine\n"
                "Dashboard: " + daemon.base() + "/\n"
                "State: 1 of 2 runners busy\n"
                "Notifications: on\n"
                "Start at login: on\n"
                "\n"
                "--- GET /api/status ---\n"
                R"({"host":"fakehost","version":"1.2.3","mode":"active","summary":[2,1,1,0,0],)"
                R"("note":"token [redacted] at ~/x, Bearer [redacted] [redacted]"})" "\n"
                "\n"
                "--- systemctl --user status fernwick.service ---\n"
                "--user status fernwick.service --no-pager --lines=30\n"
                "Active: active (running) in ~\n"
                "\n");
  // A final search for the raw token catches a leak anywhere in the report, not just in the lines
  // compared above.
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
}

// At 100 KiB this token is larger than the biggest size checked in the strict-reader test, and it
// must still be masked in the status body.
TEST_F(DiagnosticsCommand, LongTokenInUseIsMasked) {
  const std::string token(100 * 1024, 't');
  testing::write_file(home / ".fernwick/local-admin.token", token + "\n", 0600);
  daemon.set_status_body(R"({"host":"h","version":"1","mode":"active","summary":[1,1,0,0,0],"t":")" + token +
                         R"("})");
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"("t":"[redacted]"})"), std::string::npos) << r.out.substr(0, 600);
  // Searching for the first 64 bytes catches a partial mask that left a long run of the token
  // behind.
  EXPECT_EQ(r.out.find(token.substr(0, 64)), std::string::npos);
}

// Port 1 on loopback makes the status request fail. The autostart path is a directory, so reading
// it fails. systemctl exits 3 and uname exits 1. The command still exits 0 and reports each
// failure inline, with uname's stderr and systemctl's stdout as the detail.
TEST_F(DiagnosticsCommand, StoppedDaemonAndUnreadableEntry) {
  testing::write_file(home / ".fernwick/config.json", R"({"listen": "127.0.0.1:1"})");
  testing::write_file(home / ".config/fernwick-desktop/settings.json", R"({"notifications": false})");
  ASSERT_EQ(::mkdir((home / ".config/autostart").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home / ".config/autostart/fernwick-desktop.desktop").c_str(), 0755), 0);
  testing::write_script(home / "bin/systemctl", "echo 'Active: inactive (dead)'\nexit 3\n");
  testing::write_script(home / "bin/uname", "echo 'no kernel for you' >&2\nexit 1\n");
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" \u00b7 uname failed: `uname -srm` failed (exit status: 1): no kernel for you\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nState: Not connected\nNotifications: off\n"
                       "Start at login: unknown (read ~/.config/autostart/fernwick-desktop.desktop: Is a directory)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n--- GET /api/status ---\n(failed: fernwick is not answering: GET http://127.0.0.1:1/api/status: "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "\n--- systemctl --user status fernwick.service ---\n"
      "(failed: `systemctl --user status fernwick.service --no-pager --lines=30` failed (exit status: 3): "
      "Active: inactive (dead))\n\n"))
      << r.out;
}

// With a remote set in settings, the report names that machine and its URL. Mode "drained" shows
// as Paused, and the remote's token from settings is masked in the body. The systemctl section is
// left out, so the output ends right after the status body.
TEST_F(DiagnosticsCommand, RememberedMachineHasNoSystemctlSection) {
  const std::string remote_token = "remote-secret-123";
  testing::write_file(home / ".config/fernwick-desktop/settings.json",
                      R"({"remote": {"url": ")" + daemon.base() + R"(", "name": "box", "token": ")" + remote_token +
                          R"("}})");
  daemon.set_status_body(R"({"host":"box","version":"1","mode":"drained","summary":[1,1,0,0,0],"t":")" +
                         remote_token + R"("})");
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nShowing: box (" + daemon.base() + ")\nDashboard: " + daemon.base() + "/\nState: Paused\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"t\":\"[redacted]\"}\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("systemctl"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("}\n\n")) << r.out;
}

}  // namespace
}  // namespace fernwick_desktop::diag
