// The login autostart entry as GLib-based desktops read it (their autostart
// and launchers load it with GKeyFile and split Exec as a shell would): the
// executable path comes back unchanged whatever characters it holds.
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "autostart.h"
#include "support/test_util.h"

namespace fernwick_desktop::autostart {
namespace {

// Exec's arguments as GLib's desktop launcher gets them; its field codes
// are expanded after the split, so a doubled percent sign is one.
std::optional<std::vector<std::string>> glib_exec_argv(const std::string& entry) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::vector<std::string>> out;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr)) {
      gint argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
        out.emplace();
        for (gint i = 0; i < argc; ++i) {
          std::string arg;
          for (const char* c = argv[i]; *c; ++c) {
            if (c[0] == '%' && c[1] == '%') ++c;
            arg += *c;
          }
          out->push_back(arg);
        }
        g_strfreev(argv);
      }
      g_free(exec);
    }
  }
  g_key_file_free(file);
  return out;
}

TEST(AutostartKeyFile, GLibReadsTheExecutablePathBack) {
  const std::string paths[] = {
      "/usr/bin/fernwick-desktop",
      "/opt/My Apps/fernwick desktop",
      "/home/o'brien/\"quoted\"/fernwick-desktop",
      "/srv/100%/%f %%/fernwick-desktop",
      "/tmp/$HOME/`id`/$(id)/fernwick-desktop",
      "/tmp/back\\slash/\\\\/\\\"/trailing\\",
      "/tmp/tab\tand\nline end/fernwick-desktop",
  };
  testing::TempDir dir;
  const std::string entry = dir / "fernwick-desktop.desktop";
  for (const auto& path : paths) {
    ASSERT_TRUE(set_autostart_entry(entry, path, true).has_value()) << path;
    EXPECT_EQ(glib_exec_argv(entry), (std::vector<std::string>{path, "--background"}))
        << testing::read_file(entry).value_or("");
  }
}

}  // namespace
}  // namespace fernwick_desktop::autostart
