// The start-at-login default: when it applies, what it writes, and how its
// failures are reported once.
#include "app/login_default.h"

#include <gtest/gtest.h>

#include "app_module.h"
#include "autostart.h"
#include "lib.h"
#include "support/test_util.h"

namespace fernwick_desktop::login_default {
namespace {

using namespace daemon_status;

// A Running state whose status has a fixed host and the given mode; only the mode varies across
// the tests.
DaemonState running(Mode mode) {
  Status s;
  s.host = "ws1";
  s.mode = mode;
  return {Running{std::move(s)}};
}

// `applied` presets login_default_applied, the flag that keeps the default from being applied
// twice.
std::shared_ptr<shared::Shared> make_shared_state(paths::Env env, bool applied = false) {
  auto target = std::make_shared<lib::Target>();
  target->env = std::move(env);
  *target->link.lock() = lib::build_target_link("http://127.0.0.1:8825", std::nullopt);
  paths::Prefs prefs;
  prefs.login_default_applied = applied;
  return std::make_shared<shared::Shared>(target, DaemonState{NotInstalled{}}, prefs);
}

// nullopt when no notice is posted, otherwise its text, read under the notice lock.
std::optional<std::string> notice_text(shared::Shared& shared) {
  auto notice = shared.notice.lock();
  if (!*notice) return std::nullopt;
  return (*notice)->text;
}

}  // namespace

// The default is wanted only when not yet applied and the daemon is Running in a mode other than
// Setup; Stopped, NotSetUp and Broken states never want it.
TEST(LoginDefault, WantedOnceTheDaemonRunsSetUp) {
  struct Case {
    bool applied;
    DaemonState state;
    bool wanted;
  } cases[] = {
      {false, running(Mode::Active), true},    {false, running(Mode::Drained), true},
      {false, running(Mode::Draining), true},  {false, running(Mode::Setup), false},
      {true, running(Mode::Active), false},    {false, {Stopped{"c", true}}, false},
      {false, {NotSetUp{"c", false}}, false},  {false, {Broken{"x"}}, false},
  };
  int i = 0;
  for (auto& c : cases) {
    paths::Prefs prefs;
    prefs.login_default_applied = c.applied;
    EXPECT_EQ(wants_login_default(prefs, c.state), c.wanted) << "case " << i++;
  }
}

TEST(LoginDefault, TurnsTheEntryOnAndRemembersItOnce) {
  testing::TempDir tmp;
  auto shared = make_shared_state(paths::Env{.home = tmp.path()});
  std::string entry = tmp / ".config/autostart/fernwick-desktop.desktop";
  std::string settings = tmp / ".config/fernwick-desktop/settings.json";

  // In Setup mode nothing is written and the flag stays false, so a later pass can still apply the
  // default.
  apply_login_default(*shared, running(Mode::Setup));
  EXPECT_FALSE(testing::read_file(entry)) << "a daemon in setup mode waits";
  EXPECT_FALSE(shared->prefs.lock()->login_default_applied);

  // In Active mode the entry is written for this program's own executable path, and the flag is
  // set both in memory and in settings.json under the config home.
  apply_login_default(*shared, running(Mode::Active));
  auto exe = app_module::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(testing::read_file(entry), autostart::autostart_entry_text(*exe));
  EXPECT_TRUE(shared->prefs.lock()->login_default_applied);
  auto saved = paths::load_prefs(settings);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->login_default_applied);
  EXPECT_EQ(notice_text(*shared), std::nullopt);

  // The user turns it off; later passes leave it off.
  ASSERT_TRUE(autostart::set_autostart_entry(entry, *exe, false));
  // Once the flag is set, this pass writes nothing, so the entry the user removed stays gone.
  apply_login_default(*shared, running(Mode::Active));
  EXPECT_FALSE(testing::read_file(entry));
}

// In every case the flag is set in memory even though applying failed, so the default is never
// retried. The notice and a single stderr line carry the same text. The settings are saved only
// when the failure lies outside the settings directory.
TEST(LoginDefault, AFailureIsPostedOnceAndNotRetried) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> home;
    const char* blocked;  // a file where a directory is needed, under the config home
    std::string notice_prefix;
    bool settings_saved;
  } cases[] = {
      {"no HOME", std::nullopt, nullptr, "Couldn't turn on start at login: HOME is not set", false},
      {"entry directory blocked", tmp / "a", "autostart",
       "Couldn't turn on start at login: create " + tmp / "a/.config/autostart" + ": ", true},
      {"settings directory blocked", tmp / "b", "fernwick-desktop",
       "Couldn't turn on start at login: create " + tmp / "b/.config/fernwick-desktop" + ": ", false},
  };
  for (auto& c : cases) {
    // An empty file stands where the directory must be created, so creating that directory fails.
    if (c.blocked) testing::write_file(*c.home + "/.config/" + c.blocked, "");
    auto shared = make_shared_state(paths::Env{.home = c.home});
    ::testing::internal::CaptureStderr();
    apply_login_default(*shared, running(Mode::Active));
    std::string err = ::testing::internal::GetCapturedStderr();
    auto text = notice_text(*shared);
    ASSERT_TRUE(text) << c.name;
    EXPECT_TRUE(text->starts_with(c.notice_prefix)) << c.name << ": " << *text;
    EXPECT_EQ(err, "fernwick desktop: " + *text + "\n") << c.name << ": one report only";
    EXPECT_TRUE(shared->prefs.lock()->login_default_applied) << c.name;
    if (c.home) {
      auto saved = paths::load_prefs(*c.home + "/.config/fernwick-desktop/settings.json");
      // A failed load counts as not saved.
      EXPECT_EQ(saved && saved->login_default_applied, c.settings_saved) << c.name;
    }

    // Not tried again.
    *shared->notice.lock() = std::nullopt;
    ::testing::internal::CaptureStderr();
    // With the notice cleared, a second pass must post nothing and print nothing.
    apply_login_default(*shared, running(Mode::Active));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(notice_text(*shared), std::nullopt) << c.name;
  }
}

}  // namespace fernwick_desktop::login_default
