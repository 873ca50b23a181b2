// Which page may call which command: the access table the shell checks every
// call from a page against, and the permission lists it is declared from.
// Built once from constant data; immutable afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "weburl.h"

namespace fernwick_desktop::command_access {

// The program's own page commands.
inline constexpr std::string_view kAppCommands[] = {
    "daemon_view",      "desktop_get_prefs",        "desktop_send_feedback", "desktop_set_pref",
    "desktop_update_available", "desktop_update_install", "feedback_send",   "fix"};

// The shell operations pages may use: events and closing their own window.
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kEventEmit = "plugin:event|emit";
inline constexpr std::string_view kEventEmitTo = "plugin:event|emit_to";
inline constexpr std::string_view kWindowClose = "plugin:window|close";

inline constexpr std::string_view kAppAclKey = "__app-acl__";

struct ScopeValues {
  std::optional<std::vector<std::string>> allow;
  std::optional<std::vector<std::string>> deny;
};

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::string> description;
  ScopeValues scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PluginPermissions {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionGroup> groups;
  std::optional<std::string> scope_schema;
};

using PermissionLists = std::map<std::string, PluginPermissions>;

// A compiled origin pattern of the "scheme://host:port" form. Parts the text
// leaves out (user name, password, path, query, fragment) match anything.
struct OriginPattern {
  std::string text;
  std::string scheme;
  std::string host;                  // canonical, as the URL parser serialises it
  bool any_port = false;
  std::optional<std::uint16_t> port;  // when not any_port: absent = the default port
};

enum class OriginKind { AppPage, RemotePage };

struct CallerOrigin {
  OriginKind kind = OriginKind::AppPage;
  std::optional<OriginPattern> remote;  // RemotePage only
};

struct CommandGrant {
  CallerOrigin origin;
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of web-view labels
  std::optional<std::uint64_t> scope_id;
};

struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct CommandAccess {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
};

// Who calls: the labels of the calling window and web view and the URL the
// web view committed to. The shell fills it in for every page command.
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string url;
  bool app_page = false;  // the URL is a built-in page (fernwick://localhost/...)
  std::string document;   // the shell's id of the calling document (the access rules ignore it)
};

std::expected<OriginPattern, std::string> compile_origin_pattern(std::string_view text);
bool origin_matches(const OriginPattern& pattern, const weburl::Url& url);

// Glob over labels: "*" any run, "?" one character, everything else literal.
bool glob_matches(std::string_view pattern, std::string_view text);

// The app's own permissions and the shell's stock lists, by key.
PermissionLists build_permission_lists();

// The resolved grants of the program's pages.
std::expected<CommandAccess, std::string> build_command_access();

// Whether the table admits `command` from `caller`.
bool admits(const CommandAccess& access, std::string_view command, const Caller& caller);

}  // namespace fernwick_desktop::command_access
