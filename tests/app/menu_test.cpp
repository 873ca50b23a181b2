// The menu model without a display: rows from status views, the rule that
// picks which live rows change, and the tray's texts.
#include "app/menu.h"

#include <gtest/gtest.h>

namespace fernwick_desktop::menu {
namespace {

using shared::Health;
using shared::StatusView;
using shared::ToggleState;

// Example: an enabled "Open Fernwick" row gives "Open Fernwick", a disabled one "Open Fernwick
// [off]", and a row without a label (a separator) "---".
std::vector<std::string> labels(const std::vector<MenuEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.label ? *r.label + (r.enabled ? "" : " [off]") : "---");
  return out;
}

// In each case there are ten rows. The health and headline rows are disabled, and separators sit
// at indexes 2 and 8. The toggle is disabled for ToggleState::Disabled. For the updates row,
// leading v and V characters are removed and one v is added: "vV1.2" becomes v1.2, "v" becomes
// plain v, and no version gives "Check for Updates…".
TEST(MenuRows, TenRowsFollowTheView) {
  struct Case {
    StatusView view;
    std::string health, toggle, updates;
  } cases[] = {
      {{"2 of 4 runners busy", std::nullopt, 2, ToggleState::Pause, Health::Healthy},
       "\u25cf Healthy [off]", "Pause New Jobs", "Check for Updates\u2026"},
      {{"Paused", "1.5.0", 0, ToggleState::Resume, Health::Paused},
       "\u25cf Paused [off]", "Resume New Jobs", "Update to v1.5.0\u2026"},
      {{"x", "vV1.2", 0, ToggleState::Disabled, Health::NeedsAttention},
       "\u25cf Needs attention [off]", "Pause New Jobs [off]", "Update to v1.2\u2026"},
      {{"x", "v", 0, ToggleState::Disabled, Health::NotConnected},
       "\u25cf Not connected [off]", "Pause New Jobs [off]", "Update to v\u2026"},
      {{"x", std::nullopt, 0, ToggleState::Disabled, Health::NotSetUp},
       "\u25cf Not set up [off]", "Pause New Jobs [off]", "Check for Updates\u2026"},
  };
  for (const auto& c : cases) {
    auto rows = build_menu_entries(c.view);
    std::vector<std::string> want = {c.health, c.view.headline + " [off]", "---", "Open Fernwick", c.toggle,
                                     "Settings\u2026", c.updates, "Send Feedback\u2026", "---", "Quit Fernwick"};
    EXPECT_EQ(labels(rows), want);
    std::vector<std::string> ids;
    for (const auto& r : rows)
      if (r.label) ids.emplace_back(menu_item_id_text(r.id));
    EXPECT_EQ(ids, (std::vector<std::string>{"health", "status", "open", "toggle", "settings", "updates", "feedback",
                                             "quit"}));
  }
}

TEST(MenuRows, OnlyChangedLiveRowsAreTouched) {
  StatusView base{"2 of 4 runners busy", std::nullopt, 2, ToggleState::Pause, Health::Healthy};
  auto old_rows = build_menu_entries(base);
  std::vector<bool> all_live(old_rows.size(), true);
  // Indexes 2 and 8 are the separators, which have no live item to update.
  for (std::size_t i : {2u, 8u}) all_live[i] = false;  // separators have no item

  StatusView headline = base;
  headline.headline = "3 of 4 runners busy";
  // Only the headline changed, so only row 1 is reported.
  EXPECT_EQ(changed_rows(old_rows, build_menu_entries(headline), all_live), (std::vector<std::size_t>{1}));

  StatusView paused = base;
  paused.health = Health::Paused;
  paused.toggle = ToggleState::Resume;
  paused.update_version = "2.0";
  // Health moves row 0, the toggle row 4 and the new version row 6; rows that are equal are not
  // reported.
  EXPECT_EQ(changed_rows(old_rows, build_menu_entries(paused), all_live), (std::vector<std::size_t>{0, 4, 6}));
  EXPECT_TRUE(changed_rows(old_rows, build_menu_entries(base), all_live).empty());

  // A row without a live item is skipped; a row that was a separator is rewritten.
  auto changed = build_menu_entries(headline);
  std::vector<bool> no_status = all_live;
  no_status[1] = false;
  // Row 1 differs, but with no live item there it is skipped.
  EXPECT_TRUE(changed_rows(old_rows, changed, no_status).empty());
  auto with_gap = old_rows;
  with_gap[3].label.reset();
  // The old row had no label and the new one has one, so row 3 counts as changed.
  EXPECT_EQ(changed_rows(with_gap, build_menu_entries(base), all_live), (std::vector<std::size_t>{3}));
  // Shorter lists bound the walk.
  EXPECT_TRUE(changed_rows(old_rows, build_menu_entries(headline), {true}).empty());
}

// Zero gives no title and a tooltip of just "Fernwick"; 1 uses "job" and other counts "jobs".
TEST(TrayTexts, TitleAndTooltipFollowTheCount) {
  struct Case {
    std::uint32_t n;
    std::optional<std::string> title;
    std::string tooltip;
  } cases[] = {{0, std::nullopt, "Fernwick"}, {1, "1", "1 job running"}, {12, "12", "12 jobs running"}};
  for (const auto& c : cases) {
    EXPECT_EQ(jobs_running_label(c.n), c.title);
    EXPECT_EQ(jobs_running_title(c.n), c.tooltip);
  }
}

}  // namespace
}  // namespace fernwick_desktop::menu
