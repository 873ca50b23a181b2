// Repair actions with fake programs that record their arguments, and the
// watcher's steps on the repair memory.
#include "app/fix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "lib.h"
#include "support/test_util.h"

namespace fernwick_desktop::fix {
namespace {

using namespace daemon_status;
using namespace std::chrono_literals;
using screen::Fix;
using Clock = std::chrono::steady_clock;

// Puts a directory of fake programs first on the process's PATH (which
// run_program searches) for the life of the guard.
class PathGuard {
 public:
  // Saves the current PATH, if there is one, so the destructor can put it back. The new PATH puts
  // `dir` first so the fake programs win over real ones, and keeps /usr/bin and /bin so other
  // programs are still found.
  explicit PathGuard(const std::string& dir) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  }
  // Restores the saved PATH, or unsets PATH when it was unset before, so later tests start from
  // the environment they had.
  ~PathGuard() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Empty when PATH was unset at construction, which lets the destructor tell an unset PATH from
  // one that was set.
  std::optional<std::string> saved_;
};

// A script that writes its arguments, one per line, to `log`, then runs `then`.
std::string recording(const std::string& log, const std::string& then) {
  // Example: recording("/t/args", "true") gives a printf line that writes each argument on its own
  // line into /t/args, then a line running true. `>` truncates, so each run replaces the last
  // record, and the last command decides the script's exit status.
  return "printf '%s\\n' \"$@\" > '" + log + "'\n" + then + "\n";
}

// The target carries the given environment and a link to the local dashboard address, the daemon
// starts as NotInstalled, and prefs are defaults, so only `env` differs between cases.
std::shared_ptr<shared::Shared> make_shared_state(paths::Env env) {
  auto target = std::make_shared<lib::Target>();
  target->env = std::move(env);
  *target->link.lock() = lib::build_target_link("http://127.0.0.1:8825", std::nullopt);
  return std::make_shared<shared::Shared>(target, DaemonState{NotInstalled{}}, paths::Prefs{});
}

// Returns a copy taken under the autofix lock, so assertions work on a snapshot and hold no lock.
screen::FixState fix_state(shared::Shared& shared) { return *shared.autofix.lock(); }

template <class Pred>
bool eventually(Pred pred) {
  return fernwick_desktop::testing::eventually(pred);
}

// Only checks that a file exists at either path, not that it can run; the table test below is
// skipped when either one does.
bool installed_elsewhere() {
  for (const char* p : {"/usr/local/bin/fernwick", "/usr/bin/fernwick"})
    if (::access(p, F_OK) == 0) return true;
  return false;
}

}  // namespace

// Each case seeds the repair memory as if its fix were already running, with an hour-old start and
// a stale error. It then runs run_fix in this thread and checks four things: the recorded
// arguments, the cleared running mark, the error that replaces the stale one, and the single
// stderr line.
TEST(RunFix, RecordsEachRepairsOutcome) {
  if (installed_elsewhere()) GTEST_SKIP() << "a real fernwick is installed on this machine";
  testing::TempDir tmp;
  std::string fakes = tmp / "fakes";
  std::string log = tmp / "args";
  std::string daemon_dir = tmp / "daemon-bin";
  // The final 0xff byte is not valid UTF-8; the matching case expects the message to show it as
  // U+FFFD.
  std::string odd_dir = tmp.path() + "/odd\xff";
  testing::write_script(daemon_dir + "/fernwick", recording(log, "echo service installed"));
  // This fake would succeed if it ran, so the case's empty expected arguments show the UTF-8 check
  // stops the repair before the program runs.
  testing::write_script(odd_dir + "/fernwick", recording(log, "true"));
  ::mkdir((tmp / "empty").c_str(), 0755);
  // Only systemctl lives in `fakes`; the fake fernwick programs are reached through each case's
  // Env path instead.
  PathGuard path(fakes);

  // An hour back, so a fresh started_at must land between `before` and `after`, while an untouched
  // one stays equal to `earlier`.
  const auto earlier = Clock::now() - 1h;
  // Every case expects this to be replaced, either by its own error or by nothing on success.
  const std::pair<std::string, Fix> stale{"old failure", Fix::Start};
  struct Case {
    const char* name;
    Fix fix;
    std::string systemctl;  // the fake systemctl's body after recording
    // The environment the target carries; an empty Env has no HOME, which is why the cases using
    // it with InstallFernwick expect "HOME is not set".
    paths::Env env;
    std::optional<std::string> args;                      // recorded arguments; none: nothing ran
    std::optional<std::pair<std::string, Fix>> error;   // none: success
    bool starts = false;                                 // success sets started_at
  } cases[] = {
      {"start", Fix::Start, "echo started", {}, "--user\nstart\nfernwick.service\n", std::nullopt, true},
      {"start that fails", Fix::Start, "echo 'Failed to connect to bus' >&2; exit 1", {},
       "--user\nstart\nfernwick.service\n",
       std::pair<std::string, Fix>{"`systemctl --user start fernwick.service` failed (exit status: 1): Failed to connect to bus",
                                   Fix::Start}},
      {"install the service with the configured config", Fix::InstallService, "",
       paths::Env{.home = tmp / "home", .path = tmp / "empty:" + daemon_dir, .config = tmp / "cfg/config.json"},
       "install-service\n--config\n" + tmp / "cfg/config.json" + "\n", std::nullopt, true},
      {"install the service with the default config", Fix::InstallService, "",
       paths::Env{.home = tmp / "home", .path = daemon_dir},
       "install-service\n--config\n" + tmp / "home/.fernwick/config.json" + "\n", std::nullopt, true},
      {"install the service without the daemon's program", Fix::InstallService, "",
       paths::Env{.home = tmp / "home", .path = tmp / "empty"}, std::nullopt,
       std::pair<std::string, Fix>{"fernwick is not installed", Fix::InstallService}},
      {"install the service without a config path", Fix::InstallService, "", paths::Env{.path = daemon_dir},
       std::nullopt, std::pair<std::string, Fix>{"HOME is not set", Fix::InstallService}},
      {"install the service from a path that is not UTF-8", Fix::InstallService, "",
       paths::Env{.home = tmp / "home", .path = odd_dir}, std::nullopt,
       std::pair<std::string, Fix>{"fernwick path " + tmp.path() + "/odd\ufffd/fernwick is not UTF-8",
                                   Fix::InstallService}},
      {"install Fernwick without HOME", Fix::InstallFernwick, "", {}, std::nullopt,
       std::pair<std::string, Fix>{"HOME is not set", Fix::InstallFernwick}},
      {"retry is a button", Fix::Retry, "", {}, std::nullopt,
       std::pair<std::string, Fix>{"Retry is not something to run", Fix::Retry}},
      {"feedback is a button", Fix::Feedback, "", {}, std::nullopt,
       std::pair<std::string, Fix>{"Feedback is not something to run", Fix::Feedback}},
  };
  // The log is unlinked before each case, so a case that runs nothing reads back nullopt instead
  // of the previous case's arguments.
  for (auto& c : cases) {
    ::unlink(log.c_str());
    testing::write_script(fakes + "/systemctl", recording(log, c.systemctl));
    // Fresh shared state per case, so no repair memory carries over.
    auto shared = make_shared_state(c.env);
    {
      // Marks the fix as running, as start_fix_worker does before its thread starts, so the test
      // can check that run_fix clears the mark.
      auto fixes = shared->autofix.lock();
      fixes->running = c.fix;
      fixes->started_at = earlier;
      fixes->last_error = stale;
    }
    // `before` and `after` bracket run_fix, so a start it records must fall inside them.
    auto before = Clock::now();
    ::testing::internal::CaptureStderr();
    // run_fix finishes the repair before it returns; the checks below read the results with no
    // waiting.
    run_fix(shared, c.fix);
    std::string err = ::testing::internal::GetCapturedStderr();
    auto after = Clock::now();

    EXPECT_EQ(testing::read_file(log), c.args) << c.name;
    auto state = fix_state(*shared);
    // The running mark is cleared on every outcome, including the Retry and Feedback cases that
    // are refused.
    EXPECT_FALSE(state.running) << c.name;
    EXPECT_EQ(state.last_error, c.error) << c.name;
    if (c.starts) {
      ASSERT_TRUE(state.started_at) << c.name;
      EXPECT_GE(*state.started_at, before) << c.name;
      EXPECT_LE(*state.started_at, after) << c.name;
    } else {
      // A failure keeps the seeded start rather than clearing it.
      EXPECT_EQ(state.started_at, earlier) << c.name << ": a failure leaves the start as it was";
    }
    // A failure prints exactly one line, "fernwick desktop: <fix name>: <message>"; a success
    // prints nothing. For "start that fails", the message is the systemctl command, its exit
    // status 1, and the fake's stderr text.
    std::string line = c.error ? fmt::format("fernwick desktop: {}: {}\n", screen::fix_variant_name(c.fix), c.error->first)
                               : std::string();
    EXPECT_EQ(err, line) << c.name;
  }
}

// HOME is set here, yet the repair still fails, and started_at stays unset. Only the fix kind and
// a non-empty message are checked, not the message text.
TEST(RunFix, InstallingFernwickNeverRecordsAStart) {
  testing::TempDir tmp;
  auto shared = make_shared_state(paths::Env{.home = tmp.path()});
  ::testing::internal::CaptureStderr();
  run_fix(shared, Fix::InstallFernwick);
  ::testing::internal::GetCapturedStderr();
  auto state = fix_state(*shared);
  EXPECT_FALSE(state.started_at);
  ASSERT_TRUE(state.last_error);
  EXPECT_EQ(state.last_error->second, Fix::InstallFernwick);
  EXPECT_FALSE(state.last_error->first.empty());
}

TEST(FixWorker, RunsOnItsOwnThreadAndRetryForgetsAtOnce) {
  testing::TempDir tmp;
  std::string fakes = tmp / "fakes";
  std::string log = tmp / "args";
  std::string gate = tmp / "gate";
  // A FIFO: the fake's `read` blocks until the test writes to it, which holds the worker
  // mid-repair.
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // systemctl waits until the test opens the gate.
  testing::write_script(fakes + "/systemctl", recording(log, "read line < '" + gate + "'"));
  PathGuard path(fakes);
  auto shared = make_shared_state({});

  // start_fix_worker sets the running mark before it returns, so the check on the next line needs
  // no wait.
  start_fix_worker(shared, Fix::Start);
  EXPECT_EQ(fix_state(*shared).running, Fix::Start) << "set before the worker starts";
  // The log appears only once the fake has started, so from here the worker is known to be blocked
  // in systemctl.
  ASSERT_TRUE(eventually([&] { return testing::read_file(log).has_value(); }));

  // Try Again while the worker still runs: everything is forgotten at once.
  shared->autofix.lock()->last_error = std::pair<std::string, Fix>{"x", Fix::Start};
  // Retry returns true and clears the mark, the error and the start together, even while a worker
  // is still running.
  EXPECT_TRUE(fix_command(nullptr, shared, Fix::Retry));
  auto cleared = fix_state(*shared);
  EXPECT_FALSE(cleared.running);
  EXPECT_FALSE(cleared.last_error);
  EXPECT_FALSE(cleared.started_at);

  // The worker still records its own outcome when it ends.
  int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Opening the FIFO for writing waits for the fake's reader; the written line lets its `read`
  // return, so systemctl exits 0.
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  // After the Retry, the worker still records its success as a fresh start with no error.
  ASSERT_TRUE(eventually([&] { return fix_state(*shared).started_at.has_value(); }));
  EXPECT_FALSE(fix_state(*shared).running);
  EXPECT_FALSE(fix_state(*shared).last_error);
  // The worker's copy of the shared pointer goes when its thread ends; a count of 1 means only the
  // test still holds it.
  ASSERT_TRUE(eventually([&] { return shared.use_count() == 1; })) << "the worker lets go of the shared state";
}

TEST(FixCommand, RepairsStartAWorkerAndAnswerAtOnce) {
  auto shared = make_shared_state({});  // no HOME: installFernwick fails quickly
  ::testing::internal::CaptureStderr();
  // A repair answers true at once; its failure shows up later in the memory, so the test polls for
  // it.
  EXPECT_TRUE(fix_command(nullptr, shared, Fix::InstallFernwick));
  ASSERT_TRUE(eventually([&] { return fix_state(*shared).last_error.has_value(); }));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fix_state(*shared).last_error, (std::pair<std::string, Fix>{"HOME is not set", Fix::InstallFernwick}));
  EXPECT_FALSE(fix_state(*shared).running);
}

TEST(FixCommand, FeedbackOpensItsWindowOnTheMainThread) {
  auto shared = make_shared_state({});
  // The first argument is nullptr here, and Feedback answers with the error "the shell is not
  // running" instead of starting a worker.
  auto answer = fix_command(nullptr, shared, Fix::Feedback);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the shell is not running");
}

// clear_finished_fix returns true exactly when the memory is empty afterwards. A Running daemon
// with no repair under way clears the failure and the start; a running repair, or any daemon that
// is not Running, leaves the memory as it was.
TEST(RepairMemory, ClearedOnceTheDaemonRunsAndNothingRuns) {
  const auto t = Clock::now();
  const std::pair<std::string, Fix> failure{"boom", Fix::Start};
  DaemonState up{Running{}};
  DaemonState stopped{Stopped{"c", true}};
  struct Case {
    const char* name;
    DaemonState state;
    // FixState is built in the order {last_error, started_at, running}, as in the cases below.
    screen::FixState before;
    screen::FixState after;
    bool nothing_recorded;
  } cases[] = {
      {"running daemon forgets a failure and a start", up, {failure, t, std::nullopt}, {}, true},
      {"running daemon while a repair runs", up, {failure, t, Fix::Start}, {failure, t, Fix::Start}, false},
      {"stopped daemon keeps a failure", stopped, {failure, std::nullopt, std::nullopt}, {failure, std::nullopt, std::nullopt}, false},
      {"stopped daemon keeps a start", stopped, {std::nullopt, t, std::nullopt}, {std::nullopt, t, std::nullopt}, false},
      {"stopped daemon, nothing recorded", stopped, {}, {}, true},
      {"broken daemon, a repair running", DaemonState{Broken{"x"}}, {std::nullopt, std::nullopt, Fix::InstallFernwick},
       {std::nullopt, std::nullopt, Fix::InstallFernwick}, false},
  };
  for (auto& c : cases) {
    auto shared = make_shared_state({});
    *shared->autofix.lock() = c.before;
    EXPECT_EQ(clear_finished_fix(*shared, c.state), c.nothing_recorded) << c.name;
    auto state = fix_state(*shared);
    EXPECT_EQ(state.last_error, c.after.last_error) << c.name;
    EXPECT_EQ(state.started_at, c.after.started_at) << c.name;
    EXPECT_EQ(state.running, c.after.running) << c.name;
  }
}

// A repair is picked only for Stopped and NotSetUp with nothing recorded; their second field picks
// Start when true and InstallService when false. Any other state, or anything recorded, gives
// none.
TEST(RepairMemory, AutomaticRepair) {
  struct Case {
    DaemonState state;
    bool nothing_recorded;
    std::optional<Fix> fix;
  } cases[] = {
      {{Stopped{"c", true}}, true, Fix::Start},
      {{Stopped{"c", false}}, true, Fix::InstallService},
      {{NotSetUp{"c", true}}, true, Fix::Start},
      {{NotSetUp{"c", false}}, true, Fix::InstallService},
      {{Stopped{"c", true}}, false, std::nullopt},
      {{NotSetUp{"c", false}}, false, std::nullopt},
      {{NotInstalled{}}, true, std::nullopt},
      {{Broken{"x"}}, true, std::nullopt},
      {{Unreachable{"n", "u", "e"}}, true, std::nullopt},
      {{Running{}}, true, std::nullopt},
  };
  // Counts the cases, so a failure names its index.
  int i = 0;
  for (auto& c : cases) EXPECT_EQ(automatic_fix(c.state, c.nothing_recorded), c.fix) << "case " << i++;
}

}  // namespace fernwick_desktop::fix
