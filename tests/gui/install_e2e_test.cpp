// The program installed by its own install rules (`cmake --install`) into a
// temporary prefix whose path holds a space, a percent sign and a dollar
// sign: the installed command runs and finds its windowed module, nothing
// points back into the build tree, the launcher entry passes
// desktop-file-validate and names the installed command and the window's
// real class, and the icon name resolves through the icon theme.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gui/x_session.h"
#include "support/desktop_entry.h"
#include "support/launch.h"
#include "support/test_util.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fernwick_desktop::testing {
namespace {

using namespace std::chrono_literals;

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The class half of a window's WM_CLASS, which StartupWMClass must match.
std::string window_class(XWindow window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return "";
  XClassHint hint{};
  std::string out;
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_class) out = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XCloseDisplay(display);
  return out;
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    prefix = *dir / "my prefix 100%$";
    install = run_program(
        RunOptions{.args = {"--install", FERNWICK_BUILD_DIR, "--prefix", prefix}, .env = {{"PATH", "/usr/bin:/bin"}}},
        CMAKE_COMMAND);
    // The icon theme reads the data directories once per process: set them
    // before anything here asks, to the prefix's share and the system's.
    ::setenv("XDG_DATA_DIRS", (prefix + "/share:/usr/share").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*dir / "empty").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install.status, 0) << install.out << install.err; }

  static std::string entry_path() { return prefix + "/share/applications/fernwick-desktop.desktop"; }

  static inline TempDir* dir = nullptr;
  static inline std::string prefix;
  static inline RunResult install;
};

TEST_F(Installed, TheCommandRunsFromTheInstalledTreeAlone) {
  const std::string command = prefix + "/bin/fernwick-desktop";
  ASSERT_TRUE(is_symlink(command)) << command;
  const std::string exe = real_path(command);
  ASSERT_TRUE(exe.starts_with(prefix + "/")) << exe;
  const std::string module = exe.substr(0, exe.rfind('/') + 1) + "fernwick-desktop-app.so";
  EXPECT_TRUE(testing::read_file(module)) << module;

  TempDir home;
  auto version = run_program(RunOptions{.args = {"--version"}, .env = {{"HOME", home.path()}}}, command);
  auto built = run_program(RunOptions{.args = {"--version"}, .env = {{"HOME", home.path()}}});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, built.out);
  EXPECT_NE(version.out, "");

  // No run-time search path into the build or source tree, and every
  // library found without one.
  for (const auto& binary : {exe, module}) {
    auto dynamic = run_program(RunOptions{.args = {"-d", binary}, .env = {{"PATH", "/usr/bin:/bin"}}}, "/usr/bin/readelf");
    ASSERT_EQ(dynamic.status, 0) << dynamic.err;
    EXPECT_NE(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;
    EXPECT_EQ(dynamic.out.find(FERNWICK_BUILD_DIR), std::string::npos) << dynamic.out;
    EXPECT_EQ(dynamic.out.find(FERNWICK_SOURCE_DIR), std::string::npos) << dynamic.out;
    auto libraries = run_program(RunOptions{.args = {binary}, .env = {{"PATH", "/usr/bin:/bin"}}}, "/usr/bin/ldd");
    EXPECT_EQ(libraries.status, 0) << libraries.err;
    EXPECT_EQ(libraries.out.find("not found"), std::string::npos) << libraries.out;
  }
}

TEST_F(Installed, TheLauncherEntryValidatesAndNamesTheInstalledCommand) {
  auto checked = validate_desktop_file(entry_path());
  EXPECT_EQ(checked.status, 0) << checked.report;
  EXPECT_EQ(checked.report, "");

  auto text = testing::read_file(entry_path()).value_or("");
  ASSERT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  struct Key {
    std::string key, value;
  } keys[] = {
      {"Type", "Application"},
      {"Name", "Fernwick"},
      {"Icon", "fernwick-desktop"},
      {"Terminal", "false"},
  };
  for (const auto& k : keys) EXPECT_EQ(desktop_entry_string(text, k.key), k.value) << text;
  EXPECT_NE(desktop_entry_string(text, "Categories").value_or(""), "") << text;
  EXPECT_NE(desktop_entry_string(text, "StartupWMClass").value_or(""), "") << text;

  auto exec = desktop_entry_string(text, "Exec");
  ASSERT_TRUE(exec) << text;
  EXPECT_EQ(exec_argv(*exec), std::vector<std::string>{prefix + "/bin/fernwick-desktop"}) << text;
}

TEST_F(Installed, TheIconNameResolvesAtEverySize) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::unique_ptr<GtkIconTheme, decltype(&g_object_unref)> theme(gtk_icon_theme_new(), g_object_unref);
  struct Case {
    int size, scale;
    std::string dir;
  } cases[] = {{32, 1, "32x32"}, {128, 1, "128x128"}, {128, 2, "128x128@2"}, {512, 1, "512x512"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    GtkIconInfo* info =
        gtk_icon_theme_lookup_icon_for_scale(theme.get(), "fernwick-desktop", c.size, c.scale, GTK_ICON_LOOKUP_NO_SVG);
    ASSERT_NE(info, nullptr);
    const std::string file = gtk_icon_info_get_filename(info);
    EXPECT_EQ(file, prefix + "/share/icons/hicolor/" + c.dir + "/apps/fernwick-desktop.png");
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, nullptr);
    ASSERT_NE(pixbuf, nullptr) << file;
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), c.size * c.scale) << file;
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), c.size * c.scale) << file;
    g_object_unref(pixbuf);
    g_object_unref(info);
  }
}

TEST_F(Installed, TheWindowOpensWithTheClassTheEntryNames) {
  auto text = testing::read_file(entry_path()).value_or("");
  auto wm_class = desktop_entry_string(text, "StartupWMClass");
  ASSERT_TRUE(wm_class) << text;

  TempDir home;
  Launch app({}, desktop_env(home.path()), home / "app.err", prefix + "/bin/fernwick-desktop");
  XInput x;
  ASSERT_TRUE(x.ok());
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = x.find("Fernwick")).has_value() || !app.running(); }, 60s))
      << app.err();
  ASSERT_TRUE(window) << "the installed program ended without a window: " << app.err();
  EXPECT_EQ(window_class(*window), *wm_class);
  EXPECT_TRUE(app.running()) << app.err();
}

}  // namespace
}  // namespace fernwick_desktop::testing
