/*
 * Tests the application context built from the built-in pages: the manifest and package identity,
 * the exact content policy text, the sizes of the access and permission tables, the default window
 * icon's pixels, building on a separate thread, and the semantic version parser. Most tests share
 * one context made lazily by context(), so build_app_context runs once per test process.
 * BuiltOnItsOwnThread builds its own through make_app_context_on_thread and checks that it points
 * at the same built-in table.
 */
#include "app_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernwick_desktop::app_context {
namespace {

// The function-local static is initialised on the first call and then reused by every later test;
// C++ runs that initialisation once even if callers race.
const AppContext& context() {
  static const AppContext c = *build_app_context(page_assets::builtin_pages());
  return c;
}

TEST(AppContext, CarriesTheIdentity) {
  const auto& m = context().manifest;
  EXPECT_EQ(m.product_name, "Fernwick Desktop");
  EXPECT_EQ(m.executable_name, "fernwick-desktop");
  EXPECT_EQ(m.version, "0.36.1");
  EXPECT_EQ(m.identifier, "dev.fernwick.desktop");
  EXPECT_EQ(m.page_folder, "../ui");
  EXPECT_EQ(m.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.png"}));
  EXPECT_TRUE(m.global_script_api);
  EXPECT_FALSE(m.development_policy);
  EXPECT_FALSE(m.development_server);
  EXPECT_FALSE(m.tray_icon);
  EXPECT_TRUE(m.windows.empty());
  EXPECT_TRUE(m.plugins.empty());

  const auto& p = context().package;
  EXPECT_EQ(p.name, "Fernwick Desktop");
  EXPECT_EQ(p.package_name, "fernwick-desktop");
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "Fernwick desktop app for Linux: a window and tray icon for the fernwick daemon");
  EXPECT_EQ(p.description.size(), 78u);
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 36u);
  EXPECT_EQ(p.version.patch, 1u);
  EXPECT_EQ(p.version.pre, "");
  EXPECT_EQ(p.version.build, "");
}

TEST(AppContext, PolicyIsOneExactText) {
  const std::string expected =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src ipc: http://ipc.localhost";
  EXPECT_EQ(context().manifest.content_security_policy, expected);
  EXPECT_EQ(expected.size(), 116u);
}

TEST(AppContext, HoldsTablesIconAndScriptApi) {
  const auto& c = context();
  // Compares addresses, not contents: the context must refer to the one built-in table, not hold
  // its own copy.
  EXPECT_EQ(c.pages.table, &page_assets::builtin_table());
  EXPECT_EQ(c.access.allowed.size(), 13u);
  EXPECT_EQ(c.permissions.size(), 11u);
  // Of the three icons only the default window icon is set; the application and tray icons stay
  // empty.
  EXPECT_FALSE(c.application_icon);
  EXPECT_FALSE(c.tray_icon);
  ASSERT_TRUE(c.default_window_icon);
  // Borrowed from constant data, not copied.
  EXPECT_EQ(c.default_window_icon->rgba.data(), kWindowIconRgba);
  ASSERT_EQ(c.global_scripts.size(), 1u);
  EXPECT_NE(c.global_scripts[0].find("__FERNWICK__"), std::string_view::npos);
}

TEST(AppContext, WindowIconByteLayout) {
  const auto& icon = *context().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 4096 bytes is 32 × 32 pixels × 4 bytes (red, green, blue, alpha).
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto px = [&](int x, int y) {
    // Pixels are stored row by row, so (x, y) starts at byte (y * 32 + x) * 4; for example (1, 2)
    // starts at (64 + 1) * 4 = 260.
    const std::uint8_t* p = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  using P = std::array<int, 4>;
  const P dark{0x09, 0x09, 0x0b, 255}, light{0xfa, 0xfa, 0xfa, 255}, clear{0, 0, 0, 0};
  struct Case {
    int x, y;
    P colour;
    const char* what;
  } cases[] = {
      {0, 0, clear, "top-left corner"},
      {31, 0, clear, "top-right corner"},
      {0, 31, clear, "bottom-left corner"},
      {31, 31, clear, "bottom-right corner"},
      {16, 0, dark, "top edge middle"},
      {0, 16, dark, "left edge middle"},
      {3, 3, dark, "inside the corner curve"},
      {8, 8, light, "first square, filled"},
      {15, 8, dark, "second square's hollow middle"},
      {16, 9, dark, "second square's hollow middle"},
      {13, 8, light, "second square's outline"},
      {23, 8, dark, "third square's hollow middle"},
      {8, 16, light, "lower row, first square"},
      {16, 16, light, "lower row, second square"},
      {23, 16, light, "lower row, third square"},
      {10, 23, light, "bar"},
      {23, 23, dark, "small square at the bar's end"},
      {24, 24, dark, "small square at the bar's end"},
      {26, 23, light, "bar after the small square"},
      {22, 24, light, "bar before the small square"},
      {16, 28, dark, "below the bar"},
  };
  for (const auto& c : cases) EXPECT_EQ(px(c.x, c.y), c.colour) << c.what;
  // Anti-aliased corners: the curve has partly covered pixels, mirrored.
  int partial = 0;
  // Scans the 8×8 top-left block and requires each alpha to equal its horizontal and vertical
  // mirror, so all four corners share one curve; partial counts alpha strictly between 0 and 255.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      int a = px(x, y)[3];
      partial += a > 0 && a < 255;
      EXPECT_EQ(a, px(31 - x, y)[3]);
      EXPECT_EQ(a, px(x, 31 - y)[3]);
    }
  }
  // More than four partly covered pixels in that block shows the corner is smoothed rather than a
  // hard step.
  EXPECT_GT(partial, 4);
  // Fully transparent pixels carry no colour.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    if (icon.rgba[i + 3] == 0) {
      // For a pixel with alpha 0, the red, green and blue bytes must all be zero, so their sum is
      // 0.
      EXPECT_EQ(icon.rgba[i] + icon.rgba[i + 1] + icon.rgba[i + 2], 0);
    }
  }
}

TEST(AppContext, BuiltOnItsOwnThread) {
  // The result carries an error text on failure, which is printed before the other checks run.
  auto built = make_app_context_on_thread(page_assets::builtin_pages());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->manifest.product_name, "Fernwick Desktop");
  EXPECT_EQ(built->pages.table, &page_assets::builtin_table());
}

// Accepted forms are MAJOR.MINOR.PATCH with an optional -pre and +build part; rejected are too few
// or too many number parts, a leading zero, a non-digit part, an empty part after '-', a leading
// 'v', and empty text.
TEST(AppContext, SemanticVersions) {
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t major, minor, patch;
    std::string pre, build;
  } cases[] = {
      {"0.36.1", true, 0, 36, 1, "", ""},
      {"1.2.3-beta.1+sha.5", true, 1, 2, 3, "beta.1", "sha.5"},
      {"10.0.0+b", true, 10, 0, 0, "", "b"},
      {"0.36", false, 0, 0, 0, "", ""},
      {"0.36.1.2", false, 0, 0, 0, "", ""},
      {"01.2.3", false, 0, 0, 0, "", ""},
      {"1.2.x", false, 0, 0, 0, "", ""},
      {"1.2.3-", false, 0, 0, 0, "", ""},
      {"v1.2.3", false, 0, 0, 0, "", ""},
      {"", false, 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    // For rejected text only has_value is checked; the other fields of the case are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
  }
}

}  // namespace
}  // namespace fernwick_desktop::app_context
