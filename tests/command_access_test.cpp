/*
 * Tests the command access table and its parts: build_command_access gives the table, admits
 * decides one call from a window label and a page URL, and compile_origin_pattern and glob_matches
 * are the matchers tested on their own. callable runs every table entry plus a few names outside
 * it through admits, so each WhoMayCallWhat case states the complete set a caller reaches. The
 * table is built once and shared through table(). The permission lists from build_permission_lists
 * are checked for counts per key and for the allow/deny pair of each app command.
 */
#include "command_access.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace fernwick_desktop::command_access {
namespace {

// The five desktop_ commands: the only ones the loopback dashboard may call, while app pages in
// window "main" get these and all the rest.
const std::vector<std::string> kDesktop = {"desktop_get_prefs", "desktop_send_feedback", "desktop_set_pref",
                                           "desktop_update_available", "desktop_update_install"};
// The thirteen table keys in the order the allowed map yields them, which
// TableHasThirteenEntriesAndNoDenials compares exactly; they are in byte order.
const std::vector<std::string> kEverything = {
    "daemon_view", "desktop_get_prefs", "desktop_send_feedback", "desktop_set_pref", "desktop_update_available",
    "desktop_update_install", "feedback_send", "fix", "plugin:event|emit", "plugin:event|emit_to",
    "plugin:event|listen", "plugin:event|unlisten", "plugin:window|close"};

// A function-local static, built on first use; the dereference relies on build_command_access
// succeeding.
const CommandAccess& table() {
  static const CommandAccess access = *build_command_access();
  return access;
}

// What the table lets this caller call, out of every entry plus a few
// operations that are not in it.
std::set<std::string> callable(std::string_view window, std::string_view url) {
  // Probe names outside the table: another window operation, a webview operation, a name differing
  // only in case, one with a trailing space and an unknown name. No caller may ever reach any of
  // them.
  std::vector<std::string> probe = kEverything;
  for (const char* other : {"plugin:window|set_title", "plugin:webview|print", "Daemon_view", "fix ", "nope"}) {
    probe.emplace_back(other);
  }
  std::set<std::string> out;
  for (const auto& command : probe) {
    // The window name fills both label fields of Caller, and the remaining fields stay false and
    // empty.
    if (admits(table(), command, Caller{std::string(window), std::string(window), std::string(url), false, {}})) out.insert(command);
  }
  return out;
}

// Turns a list into a set so the comparisons ignore order.
std::set<std::string> set_of(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Every desktop command has exactly three grants, all for window "main" only, with no webviews and
// no scope: the app page first, then the two loopback patterns with any port.
TEST(CommandAccess, TableHasThirteenEntriesAndNoDenials) {
  std::vector<std::string> names;
  for (const auto& [name, grants] : table().allowed) names.push_back(name);
  EXPECT_EQ(names, kEverything);
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  EXPECT_TRUE(table().global_scopes.empty());
  for (const auto& name : kDesktop) {
    const auto& grants = table().allowed.at(name);
    ASSERT_EQ(grants.size(), 3u);
    EXPECT_EQ(grants[0].origin.kind, OriginKind::AppPage);
    EXPECT_EQ(grants[1].origin.remote->text, "http://127.0.0.1:*");
    EXPECT_EQ(grants[2].origin.remote->text, "http://localhost:*");
    for (const auto& g : grants) {
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_FALSE(g.scope_id);
    }
  }
}

TEST(CommandAccess, WhoMayCallWhat) {
  // The eight commands an app page grants to both the main and the feedback window: everything
  // except the desktop_ ones.
  const auto app_both = set_of({"daemon_view", "fix", "feedback_send", "plugin:event|listen", "plugin:event|unlisten",
                                "plugin:event|emit", "plugin:event|emit_to", "plugin:window|close"});
  const auto all = set_of(kEverything);
  const auto desktop = set_of(kDesktop);
  const std::set<std::string> none;
  struct Case {
    std::string window, url;
    std::set<std::string> may;
  } cases[] = {
      // Built-in pages.
      {"main", "fernwick://localhost/index.html", all},
      {"main", "fernwick://localhost/", all},
      {"main", "fernwick://localhost:8080/anything?x#y", all},
      {"feedback", "fernwick://localhost/feedback.html", app_both},
      {"settings", "fernwick://localhost/index.html", none},
      {"Main", "fernwick://localhost/index.html", none},
      {"main ", "fernwick://localhost/index.html", none},
      {"main", "fernwick://LOCALHOST/index.html", none},
      {"main", "fernwick://localhost.evil/index.html", none},
      {"main", "fernwick://evil/index.html", none},
      {"main", "fernwick:/localhost/index.html", none},
      {"main", "http://localhost.fernwick/index.html", none},
      {"main", "https://localhost/index.html", none},
      // The dashboard on the loopback address, any port, path and query.
      {"main", "http://127.0.0.1:8825/", desktop},
      {"main", "http://127.0.0.1/", desktop},
      {"main", "http://localhost:9000/any/path?x=1", desktop},
      {"main", "http://LOCALHOST:9000/", desktop},
      {"main", "http://127.1:8825/", desktop},
      {"main", "http://0x7f.0.0.1:8825/", desktop},
      {"main", "http://user:pw@127.0.0.1:8825/", desktop},
      {"feedback", "http://127.0.0.1:8825/", none},
      // Look-alikes and tricks.
      {"main", "http://127.0.0.1@evil.example:8825/", none},
      {"main", "http://localhost@evil.example/", none},
      {"main", "http://127.0.0.1.evil.example/", none},
      {"main", "http://localhost.evil.example/", none},
      {"main", "http://localhost./", none},
      {"main", "http://evil.example/127.0.0.1", none},
      {"main", "http://evil.example/?u=http://127.0.0.1:8825", none},
      {"main", "http://[::1]:8825/", none},
      {"main", "https://127.0.0.1:8825/", none},
      {"main", "https://localhost:8825/", none},
      {"main", "ws://127.0.0.1:8825/", none},
      {"main", "http://127.0.0.2:8825/", none},
      {"main", "http://192.168.1.10:8825/", none},
      {"main", "http://0.0.0.0:8825/", none},
      {"main", "about:blank", none},
      {"main", "", none},
      {"main", "not a url", none},
      {"main", "file:///usr/share/index.html", none},
      {"main", "data:text/html,<p>x", none},
  };
  // Comparing whole sets fails a case on any command that is missing or extra, probed names
  // included.
  for (const auto& c : cases) EXPECT_EQ(callable(c.window, c.url), c.may) << c.window << " " << c.url;
}

// Hosts are lower-cased and IPv6 brackets kept. ":*" sets any_port, and ":80" on http ends as no
// port, the same as writing none. Patterns without a scheme, with an empty or wildcard host, with
// userinfo or with a non-numeric port are refused.
TEST(CommandAccess, OriginPatternsCompile) {
  struct Case {
    std::string text, scheme, host;
    bool any_port;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http://127.0.0.1:*", "http", "127.0.0.1", true, std::nullopt},
      {"http://LocalHost:*", "http", "localhost", true, std::nullopt},
      {"http://localhost:8825", "http", "localhost", false, 8825},
      {"http://localhost:80", "http", "localhost", false, std::nullopt},
      {"http://localhost", "http", "localhost", false, std::nullopt},
      {"http://[::1]:*", "http", "[::1]", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = compile_origin_pattern(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->any_port, c.any_port);
    EXPECT_EQ(p->port, c.port) << c.text;
  }
  for (const char* bad : {"127.0.0.1:*", "http://", "http://*:*", "http://a@b:*", "http://h:port"}) {
    EXPECT_FALSE(compile_origin_pattern(bad)) << bad;
  }
}

// Matching covers the whole text and is case-sensitive: '*' takes any run including none, '?'
// exactly one character, and literals keep their order, so "a*b*c" fails on "aXcYb".
TEST(CommandAccess, GlobPatterns) {
  struct Case {
    std::string pattern, text;
    bool match;
  } cases[] = {
      {"main", "main", true},   {"main", "mainx", false}, {"main", "mai", false},  {"main", "", false},
      {"*", "", true},          {"*", "any", true},       {"m*n", "main", true},   {"m*n", "mainx", false},
      {"?ain", "main", true},   {"?ain", "ain", false},   {"a*b*c", "aXbYc", true}, {"a*b*c", "aXcYb", false},
      {"feedback", "Feedback", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// Eleven keys with fixed permission and default-group counts. Their sum,
// 16+0+32+8+10+44+16+2+24+36+158, is 346. No key has extra groups or a scope schema, and
// __app-acl__ has no default group.
TEST(CommandAccess, PermissionListsCarryElevenKeys) {
  auto lists = build_permission_lists();
  struct Count {
    std::string key;
    std::size_t permissions;
    std::optional<std::size_t> defaults;
  } counts[] = {
      {"__app-acl__", 16, std::nullopt}, {"core", 0, 9},      {"core:app", 32, 8},   {"core:event", 8, 4},
      {"core:image", 10, 5},             {"core:menu", 44, 22}, {"core:path", 16, 8}, {"core:resources", 2, 1},
      {"core:tray", 24, 12},             {"core:webview", 36, 4}, {"core:window", 158, 28},
  };
  ASSERT_EQ(lists.size(), 11u);
  std::size_t total = 0;
  for (const auto& c : counts) {
    const auto& plugin = lists.at(c.key);
    EXPECT_EQ(plugin.permissions.size(), c.permissions) << c.key;
    total += plugin.permissions.size();
    if (c.defaults) {
      ASSERT_TRUE(plugin.default_group) << c.key;
      EXPECT_EQ(plugin.default_group->identifier, "default");
      EXPECT_EQ(plugin.default_group->description, "");
      EXPECT_EQ(plugin.default_group->permissions.size(), *c.defaults) << c.key;
      for (const auto& member : plugin.default_group->permissions) {
        // core has no permissions of its own but nine defaults, so its default members are
        // necessarily found elsewhere and are not checked here.
        if (c.key != "core") {
          EXPECT_TRUE(plugin.permissions.contains(member)) << c.key << " " << member;
        }
      }
    } else {
      EXPECT_FALSE(plugin.default_group) << c.key;
    }
    EXPECT_TRUE(plugin.groups.empty());
    EXPECT_FALSE(plugin.scope_schema);
  }
  EXPECT_EQ(total, 346u);
}

// Each of the eight app commands has an allow- and a deny- permission named from it with
// underscores turned into hyphens, for example desktop_get_prefs and allow-desktop-get-prefs. Each
// names the command on one side only and sets nothing else. Eight pairs make the sixteen
// __app-acl__ permissions counted above.
TEST(CommandAccess, AppPermissionsPairEachCommand) {
  auto lists = build_permission_lists();
  const auto& app = lists.at("__app-acl__");
  struct Case {
    std::string command, allow, deny;
  } cases[] = {
      {"daemon_view", "allow-daemon-view", "deny-daemon-view"},
      {"desktop_get_prefs", "allow-desktop-get-prefs", "deny-desktop-get-prefs"},
      {"desktop_send_feedback", "allow-desktop-send-feedback", "deny-desktop-send-feedback"},
      {"desktop_set_pref", "allow-desktop-set-pref", "deny-desktop-set-pref"},
      {"desktop_update_available", "allow-desktop-update-available", "deny-desktop-update-available"},
      {"desktop_update_install", "allow-desktop-update-install", "deny-desktop-update-install"},
      {"feedback_send", "allow-feedback-send", "deny-feedback-send"},
      {"fix", "allow-fix", "deny-fix"},
  };
  for (const auto& c : cases) {
    const auto& allow = app.permissions.at(c.allow);
    const auto& deny = app.permissions.at(c.deny);
    EXPECT_EQ(allow.commands_allowed, std::vector<std::string>{c.command});
    EXPECT_TRUE(allow.commands_denied.empty());
    EXPECT_EQ(deny.commands_denied, std::vector<std::string>{c.command});
    EXPECT_TRUE(deny.commands_allowed.empty());
    for (const auto* p : {&allow, &deny}) {
      EXPECT_FALSE(p->description);
      EXPECT_FALSE(p->scope.allow);
      EXPECT_FALSE(p->scope.deny);
      EXPECT_FALSE(p->platforms);
      EXPECT_FALSE(p->version);
    }
  }
}

}  // namespace
}  // namespace fernwick_desktop::command_access
