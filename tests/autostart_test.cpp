// The login autostart entry: its text and Exec quoting (checked by
// desktop-file-validate and read back as a desktop reads it), the reader's
// rules, and writing and removing the file.
#include "autostart.h"

#include <sys/stat.h>

#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_entry.h"
#include "support/test_util.h"

namespace fernwick_desktop::autostart {
namespace {

using testing::TempDir;

TEST(AutostartEntry, ExecQuotingFollowsTheDesktopEntryRules) {
  struct Case {
    std::string path, quoted, stored;  // the Exec argument, then as the file stores it
  } cases[] = {
      {"/usr/bin/fernwick-desktop", R"("/usr/bin/fernwick-desktop")", R"("/usr/bin/fernwick-desktop")"},
      {"/opt/My Apps/fernwick", R"("/opt/My Apps/fernwick")", R"("/opt/My Apps/fernwick")"},
      {"/a\"b$c\\d`e", R"("/a\"b\$c\\d\`e")", R"("/a\\"b\\$c\\\\d\\`e")"},
      {"/x/100%/it's", R"("/x/100%%/it's")", R"("/x/100%%/it's")"},
      {"/\u00e9t\u00e9/f", "\"/\u00e9t\u00e9/f\"", "\"/\u00e9t\u00e9/f\""},
      {"/tab\there/new\nline/f", "\"/tab\there/new\nline/f\"", R"("/tab\there/new\nline/f")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_exec_path(c.path), c.quoted) << c.path;
    // Escaping runs on the already quoted text, so the two layers stack in this order; 100%
    // becomes 100%% when quoted and stays that way when stored.
    EXPECT_EQ(escape_entry_value(quote_exec_path(c.path)), c.stored) << c.path;
  }

  // The Exec line is the quoted path followed by --background, the only argument the entry passes.
  EXPECT_EQ(autostart_entry_text("/opt/My Apps/fernwick"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Fernwick\n"
            "Comment=Shows Fernwick's status in the tray and notifies about failed jobs\n"
            "Exec=\"/opt/My Apps/fernwick\" --background\n"
            "Icon=fernwick-desktop\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// Paths cover spaces, both quote kinds, field codes such as %f, shell syntax, backslashes, tab,
// newline and carriage return, non-ASCII text and leading and trailing spaces.
TEST(AutostartEntry, EveryPathValidatesAndReadsBack) {
  const std::string paths[] = {
      "/usr/bin/fernwick-desktop",
      "/opt/My Apps/fernwick desktop",
      "/home/o'brien/\"quoted\"/fernwick-desktop",
      "/srv/100%/%f %u %%/fernwick-desktop",
      "/tmp/$HOME/${x}/`id`/$(id)/fernwick-desktop",
      "/tmp/back\\slash/\\\\/\\\"/\\$/trailing\\",
      "/tmp/a\"b$c\\d`e%f'g h/fernwick-desktop",
      "/tmp/tab\tand\nline end\r/fernwick-desktop",
      "/tmp/\u00e9t\u00e9 \u2603/fernwick-desktop",
      "/tmp/ leading and trailing /fernwick-desktop ",
  };
  TempDir dir;
  const std::string entry = dir / "autostart/fernwick-desktop.desktop";
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    // One entry file is overwritten for each path, so each round checks only that path's text.
    ASSERT_TRUE(set_autostart_entry(entry, path, true).has_value());
    auto text = testing::read_file(entry).value_or("");
    auto checked = testing::validate_desktop_file(entry);
    // desktop-file-validate must exit with 0 and print nothing for the entry to pass.
    EXPECT_EQ(checked.status, 0) << checked.report << text;
    EXPECT_EQ(checked.report, "") << text;
    auto exec = testing::desktop_entry_string(text, "Exec");
    ASSERT_TRUE(exec) << text;
    // Unescaping and splitting Exec as a desktop would must give back exactly the path and
    // --background, nothing lost or added.
    EXPECT_EQ(testing::exec_argv(*exec), (std::vector<std::string>{path, "--background"})) << text;
  }
}

// Only Hidden=true and X-GNOME-Autostart-enabled=false turn the entry off, with key and value
// compared without regard to case and white space trimmed from the line's ends; space around '=',
// a trailing remark, the value 0 or empty text leave it on.
TEST(AutostartEntry, ReaderTurnsOffOnlyForTheTwoLines) {
  const std::string written = autostart_entry_text("/usr/bin/fernwick-desktop");
  std::string disabled = written;
  // 12 is the length of "enabled=true", so the whole key tail and value are replaced.
  disabled.replace(disabled.find("enabled=true"), 12, "enabled=FALSE");
  struct Case {
    std::string text;
    bool on;
  } cases[] = {
      {written, true},
      {disabled, false},
      {"[Desktop Entry]\n  Hidden=True  \nExec=x\n", false},
      {"[Desktop Entry]\r\nHIDDEN=TRUE\r\n", false},
      {"\u00a0hidden=true\u3000", false},  // Unicode white space is trimmed too
      {"Hidden=true # not a comment in desktop files\n", true},
      {"Hidden = true\n", true},
      {"NoDisplay=true\nX-GNOME-Autostart-enabled=0\n", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_text_enabled(c.text), c.on) << c.text;
}

TEST(AutostartEntry, WriteReadAndRemoveTheFile) {
  TempDir dir;
  const std::string entry = dir / "config/autostart/fernwick-desktop.desktop";
  // A missing file reads as off, while an existing empty file below reads as on, since nothing in
  // it turns the entry off.
  EXPECT_EQ(autostart_enabled(entry), false);  // missing: off

  ASSERT_TRUE(set_autostart_entry(entry, "/usr/bin/fernwick-desktop", true).has_value());  // creates the folders
  // Writing a second time succeeds and leaves the same text.
  ASSERT_TRUE(set_autostart_entry(entry, "/usr/bin/fernwick-desktop", true).has_value());
  EXPECT_EQ(testing::read_file(entry), autostart_entry_text("/usr/bin/fernwick-desktop"));
  EXPECT_EQ(autostart_enabled(entry), true);

  testing::write_file(entry, "");
  EXPECT_EQ(autostart_enabled(entry), true);

  // Turning off deletes the file; the next line shows that deleting an absent file also succeeds.
  ASSERT_TRUE(set_autostart_entry(entry, "", false).has_value());
  EXPECT_FALSE(testing::read_file(entry));
  EXPECT_TRUE(set_autostart_entry(entry, "", false).has_value());  // already gone
  EXPECT_EQ(autostart_enabled(entry), false);
}

TEST(AutostartEntry, FailuresNameThePath) {
  TempDir dir;
  testing::write_file(dir / "file", "");
  testing::write_file(dir / "binary.desktop", "Hidden=\xff\n");
  ASSERT_EQ(::mkdir((dir / "folder.desktop").c_str(), 0755), 0);
  struct Case {
    std::expected<void, std::string> got;
    std::string error;
  } writes[] = {
      {set_autostart_entry("fernwick-desktop.desktop", "/usr/bin/f", true), "fernwick-desktop.desktop has no directory"},
      {set_autostart_entry(dir / "file/sub/x.desktop", "/usr/bin/f", true),
       "create " + dir / "file/sub" + ": Not a directory"},
      {set_autostart_entry(dir / "file/x.desktop", "/usr/bin/f", true), "create " + dir / "file" + ": File exists"},
      {set_autostart_entry(dir / "a.desktop", "/opt/\xff/f", true), "app path /opt/\ufffd/f is not UTF-8"},
      {set_autostart_entry(dir / "a.desktop", "/opt/\x01/\x7f/f", true),
       R"(app path "/opt/\u{1}/\u{7f}/f" holds a control character)"},
      {set_autostart_entry(dir / "folder.desktop", "/usr/bin/f", true),
       "write " + dir / "folder.desktop" + ": Is a directory"},
      {set_autostart_entry(dir / "folder.desktop", "", false), "remove " + dir / "folder.desktop" + ": Is a directory"},
  };
  for (const auto& w : writes) {
    ASSERT_FALSE(w.got.has_value()) << w.error;
    EXPECT_EQ(w.got.error(), w.error);
  }
  // The rejected app paths wrote nothing: a.desktop does not exist afterwards.
  EXPECT_FALSE(testing::read_file(dir / "a.desktop"));
  EXPECT_EQ(autostart_enabled(dir / "binary.desktop").error(),
            "read " + dir / "binary.desktop" + ": stream did not contain valid UTF-8");
  EXPECT_EQ(autostart_enabled(dir / "folder.desktop").error(), "read " + dir / "folder.desktop" + ": Is a directory");
}

}  // namespace
}  // namespace fernwick_desktop::autostart
