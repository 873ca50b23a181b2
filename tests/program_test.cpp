#include "command_line.h"
#include "program.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace fernwick_desktop::command_line {
namespace {

using testing::RunOptions;
using testing::TempDir;

// A std::string copy of kUsage, so it can be joined to error text and its size checked.
const std::string kUsageLine(kUsage);

}  // namespace

TEST(ParseArgs, CommandsAndUsageErrors) {
  // An empty optional command means the parse must fail with `error` as the first line. The cases
  // show that --connect takes the next word verbatim, even "--help", an empty string or padded
  // spaces. Flag matching is exact and case-sensitive, and there is no "--flag=value" form.
  struct Case { std::vector<std::string> args; std::optional<Command> command; std::string error; } cases[] = {
      {{}, Command{CommandKind::Run, {}}, ""},
      {{"--background"}, Command{CommandKind::Background, {}}, ""},
      {{"--check"}, Command{CommandKind::Check, {}}, ""},
      {{"--check-update"}, Command{CommandKind::CheckUpdate, {}}, ""},
      {{"-h"}, Command{CommandKind::Help, {}}, ""},
      {{"--help"}, Command{CommandKind::Help, {}}, ""},
      {{"--connect", "--help"}, Command{CommandKind::Connect, "--help"}, ""},
      {{"--connect", ""}, Command{CommandKind::Connect, ""}, ""},
      {{"--connect", " my host "}, Command{CommandKind::Connect, " my host "}, ""},
      {{"--connect"}, {}, "--connect needs the other machine's address"},
      {{"-help"}, {}, "unknown argument \"-help\""},
      {{"--HELP"}, {}, "unknown argument \"--HELP\""},
      {{"--check=1"}, {}, "unknown argument \"--check=1\""},
      {{""}, {}, "unknown argument \"\""},
      {{"a\"b\n"}, {}, "unknown argument \"a\\\"b\\n\""},
      {{"--pause", "--resume"}, {}, "too many arguments"},
      {{"--pause", "--connect"}, {}, "too many arguments"},
      {{"--check", "x"}, {}, "too many arguments"},
      {{"--connect", "a", "b"}, {}, "too many arguments"},
  };
  for (auto& c : cases) {
    auto r = parse_args(c.args);
    if (c.command) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.command);
    } else {
      ASSERT_FALSE(r);
      // A failure is the message, a newline, then the whole usage. For example, {"--check", "x"}
      // must give "too many arguments\n" followed by kUsageLine. Quotes and newlines inside an
      // unknown argument come back backslash-escaped.
      EXPECT_EQ(r.error(), c.error + "\n" + kUsageLine);
    }
  }
  // Pins the usage text at 158 bytes, so any edit to kUsage must update this number too.
  EXPECT_EQ(kUsageLine.size(), 158u);
  // An argument holding a byte that is not valid UTF-8 must still fail with the usage appended.
  // Only the ending is checked, so how the byte is shown is left open.
  auto bad = parse_args({"--x\xff"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().ends_with("\n" + kUsageLine));
}

TEST(ProgramBinary, VersionHelpAndStartupFailures) {
  TempDir home;
  // HOME points at a fresh temporary directory, which makes the settings path under .config
  // predictable.
  std::map<std::string, std::string> env{{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
  auto run = [&](std::vector<std::string> args, std::map<std::string, std::string> e) {
    return testing::run_program(RunOptions{.args = std::move(args), .env = std::move(e)});
  };
  struct Case {
    std::vector<std::string> args;
    std::string settings;  // empty: no settings file
    // Expected exit status: 0 on success, 2 for a usage error, 1 for a startup failure such as
    // unreadable settings.
    int status;
    std::string out, err;
  } cases[] = {
      {{"--version"}, "", 0, "fernwick-desktop 0.36.1\n", ""},
      {{"--help"}, "", 0, kUsageLine + "\n", ""},
      {{"-h"}, "{\"notifications\": false}", 0, kUsageLine + "\n", ""},
      {{"--bogus"}, "", 2, "", "fernwick-desktop: unknown argument \"--bogus\"\n" + kUsageLine + "\n"},
      // Arguments are examined before the settings file.
      {{"--pause", "--resume"}, "{", 2, "", "fernwick-desktop: too many arguments\n" + kUsageLine + "\n"},
      {{"--version"}, "{\"notifications\": 1}", 1, "",
       "fernwick-desktop: parse " + home.path() +
           "/.config/fernwick-desktop/settings.json: invalid type: integer `1`, expected a boolean at line 1 "
           "column 19 (fix or remove it)\n"},
      {{"--help"}, " ", 1, "",
       "fernwick-desktop: parse " + home.path() +
           "/.config/fernwick-desktop/settings.json: EOF while parsing a value at line 1 column 1 (fix or remove it)\n"},
  };
  for (auto& c : cases) {
    // The settings file is removed before each case so one case's file cannot leak into the next.
    std::string settings = home / ".config/fernwick-desktop/settings.json";
    ::unlink(settings.c_str());
    if (!c.settings.empty()) testing::write_file(settings, c.settings);
    auto r = run(c.args, env);
    // The first argument labels which case failed.
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    if (!c.settings.empty()) {
      // Even a damaged settings file must be left exactly as written.
      EXPECT_EQ(testing::read_file(settings), c.settings);  // never rewritten
    }
  }

  // An empty settings file is damaged, not the defaults.
  testing::write_file(home / ".config/fernwick-desktop/settings.json", "");
  auto empty = run({"--version"}, env);
  EXPECT_EQ(empty.status, 1);
  // A zero-byte file fails at column 0, where " " failed at column 1, so an empty file is not
  // treated as absent.
  EXPECT_NE(empty.err.find("EOF while parsing a value at line 1 column 0 (fix or remove it)"), std::string::npos);

  // HOME set to the empty string counts as unset.
  auto no_home = run({"--help"}, {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}});
  // With both HOME and XDG_CONFIG_HOME empty there is no config directory, so even --help fails
  // with status 1.
  EXPECT_EQ(no_home.status, 1);
  EXPECT_EQ(no_home.err, "fernwick-desktop: HOME is not set (fix or remove it)\n");

  // XDG_CONFIG_HOME alone is enough for the settings.
  auto xdg = run({"--version"}, {{"XDG_CONFIG_HOME", home / "x"}});
  // HOME is absent here, and the x directory was never created, yet --version still succeeds.
  EXPECT_EQ(xdg.status, 0);
}

TEST(ProgramBinary, ClosedOutputIsAFailureNotASignal) {
  TempDir home;
  auto r = testing::run_program(
      RunOptions{.args = {"--version"}, .env = {{"HOME", home.path()}}, .close_stdout = true});
  // Status 1 with a "Broken pipe" message means the program reports the failed write and is not
  // killed by SIGPIPE.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "fernwick-desktop: write output: Broken pipe\n");
}

}  // namespace fernwick_desktop::command_line

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace fernwick_desktop::program {
namespace {

using testing::RunOptions;
using testing::TempDir;

// Starts `fernwick-desktop --connect 127.0.0.1:1` on a new pseudo-terminal.
// With a gate (a pipe), the child waits until the parent closes its write end.
pid_t start_connect_on_pty(const TempDir& home, int& master, const int* gate = nullptr) {
  // The child gets the pseudo-terminal's slave side as its controlling terminal and standard
  // streams. The parent receives the master side in `master`.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // The child closes its copy of the write end, so its one-byte read returns only once the
    // parent closes its own.
    if (gate) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);
    }
    // The environment holds only HOME, so nothing from the test runner's environment reaches the
    // program.
    std::string home_var = "HOME=" + home.path();
    char* envp[] = {home_var.data(), nullptr};
    // execve takes non-const char pointers, hence the local writable arrays.
    char arg0[] = FERNWICK_BINARY, arg1[] = "--connect", arg2[] = "127.0.0.1:1";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    ::execve(FERNWICK_BINARY, argv, envp);
    ::_exit(127);
  }
  // Returns -1 if forkpty failed, which callers check with ASSERT_GT.
  return pid;
}

// Everything the terminal shows until the program ends or the deadline passes.
std::string read_terminal(int master, pid_t pid, std::chrono::seconds limit, int& status) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remaining time is recomputed on each pass so the whole read never exceeds `limit`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{master, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    // On Linux, reading the master fails once the child's side of the terminal is closed, which
    // ends the loop.
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // A child still running is killed and then reaped, so `status` is always filled and no zombie is
  // left.
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);  // a program that lost the token waits for another line
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  return seen;
}

// Waits until the program on the terminal has turned echo off.
bool echo_turned_off(int master) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  termios t{};
  // Spins with yield until ECHO is clear or 10 seconds pass. The result reflects the last flags
  // read.
  while (::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  return !(t.c_lflag & ECHO);
}

const std::string kTyped = "secret-token-0123456789abcdef0123\n";
// Only this prefix is matched, because the system's connection error text follows it.
const std::string kNothingAnswers = "fernwick-desktop: Nothing answers at http://127.0.0.1:1: ";

}  // namespace

TEST(ProgramBinary, TokenTypedOnATerminalIsNotEchoed) {
  TempDir home;
  int master = -1;
  pid_t pid = start_connect_on_pty(home, master);
  ASSERT_GT(pid, 0);
  // Type only once the program has turned echo off, as a person would after the prompt.
  EXPECT_TRUE(echo_turned_off(master));
  ASSERT_EQ(::write(master, kTyped.data(), kTyped.size()), static_cast<ssize_t>(kTyped.size()));
  int status = 0;
  std::string seen = read_terminal(master, pid, std::chrono::seconds(15), status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(seen.find(kNothingAnswers), std::string::npos) << seen;
  // The token must not appear anywhere on the terminal, neither echoed nor printed.
  EXPECT_EQ(seen.find("secret-token"), std::string::npos) << seen;
}

TEST(ProgramBinary, TokenTypedAheadOnATerminalIsStillRead) {
  TempDir home;
  int gate[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd program.
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  int master = -1;
  pid_t pid = start_connect_on_pty(home, master, gate);
  ASSERT_GT(pid, 0);
  ::close(gate[0]);
  // The token already waits in the terminal's input queue when the program starts.
  ASSERT_EQ(::write(master, kTyped.data(), kTyped.size()), static_cast<ssize_t>(kTyped.size()));
  ::close(gate[1]);
  int status = 0;
  std::string seen = read_terminal(master, pid, std::chrono::seconds(15), status);
  // Reaching the connect failure shows that input typed ahead was not discarded when echo was
  // turned off.
  EXPECT_NE(seen.find(kNothingAnswers), std::string::npos) << seen;
}

TEST(ProgramBinary, SignalsWhileWaitingForTheTokenGiveTheTerminalBackItsEcho) {
  struct Case {
    std::string how;
    int signal;
  } cases[] = {{"Ctrl-C typed", SIGINT}, {"SIGTERM sent", SIGTERM}, {"hang-up sent", SIGHUP}};
  for (auto& c : cases) {
    // Each signal gets a fresh home and terminal.
    TempDir home;
    int master = -1;
    pid_t pid = start_connect_on_pty(home, master);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(echo_turned_off(master)) << c.how;
    if (c.signal == SIGINT)
      ASSERT_EQ(::write(master, "\x03", 1), 1);  // the terminal turns it into SIGINT
    else
      ::kill(pid, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The program must die by the same signal, not exit, and still leave echo switched back on.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.how << ": status " << status;
    termios t{};
    // The master is still open, so the terminal's flags can be read after the child has gone.
    ASSERT_EQ(::tcgetattr(master, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO) << c.how;
    ::close(master);
  }
}

TEST(ProgramBinary, TokenLineIsCappedAt4KiB) {
  TempDir home;
  auto connect = [&](std::string input) {
    return testing::run_program(RunOptions{.args = {"--connect", "127.0.0.1:1"},
                                           .env = {{"HOME", home.path()}},
                                           .stdin_data = std::move(input)});
  };
  const std::string too_long =
      "fernwick-desktop: read the admin token from stdin: the line is longer than 4096 bytes\n";
  struct Case {
    std::string input, err;
  } cases[] = {
      {std::string(4096, 'a') + "\n", kNothingAnswers},
      {std::string(4096, 'a'), kNothingAnswers},
      {std::string(4096, 'a') + "\nmore that is never read\n", kNothingAnswers},
      {std::string(4097, 'a') + "\n", too_long},
      {std::string(4097, 'a'), too_long},
      {std::string(3000, 'a') + std::string(3000, 'b') + "\n", too_long},
      {std::string(1 << 20, 'a'), too_long},
  };
  for (auto& c : cases) {
    auto r = connect(c.input);
    EXPECT_EQ(r.status, 1) << c.input.size();
    // Both outcomes exit with 1, so only the stderr prefix tells which path was taken. The input
    // size labels the case.
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.input.size() << ": " << r.err;
  }
}

}  // namespace fernwick_desktop::program
