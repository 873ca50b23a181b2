/*
 * Declares what each page may call and checks calls against it. build_permission_lists turns the
 * app's commands and the shell's stock operations into allow-/deny- permission pairs, with a
 * "core" default group that refers to each stock default. build_command_access builds the table
 * admits consults on every call. There, grant_matches first tests the caller's origin and then its
 * window or web-view label globs. compile_origin_pattern canonicalises a pattern through
 * weburl::parse, so origin_matches can compare scheme, host and port as plain strings.
 */
#include "command_access.h"

#include <fmt/format.h>

#include "page_url.h"
#include "stock_permissions.h"

namespace fernwick_desktop::command_access {

namespace {

// Turns a command name into an identifier stem, for example "desktop_get_prefs" into
// "desktop-get-prefs".
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// The reverse direction for stock operations: the identifier keeps the dashes and the command gets
// underscores.
std::string underscored(std::string_view operation) {
  std::string out(operation);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

// emplace never overwrites, so if an identifier repeats, the first permission stays.
void add_pair(PluginPermissions& plugin, std::string_view name, const std::string& command) {
  CommandPermission allow;
  allow.identifier = fmt::format("allow-{}", name);
  allow.commands_allowed = {command};
  CommandPermission deny;
  deny.identifier = fmt::format("deny-{}", name);
  deny.commands_denied = {command};
  plugin.permissions.emplace(allow.identifier, std::move(allow));
  plugin.permissions.emplace(deny.identifier, std::move(deny));
}

// The origin must match before labels matter. A grant with no window and no web-view patterns
// never matches. Built-in pages are recognised from the URL through page_url, not from
// caller.app_page. A caller URL that does not parse matches no remote grant.
bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  bool origin_ok = false;
  if (grant.origin.kind == OriginKind::AppPage) {
    origin_ok = page_url::is_app_page(caller.url);
  } else if (grant.origin.remote) {
    auto url = weburl::parse(caller.url);
    origin_ok = url && origin_matches(*grant.origin.remote, *url);
  }
  if (!origin_ok) return false;
  for (const auto& w : grant.windows) {
    if (glob_matches(w, caller.window_label)) return true;
  }
  for (const auto& v : grant.webviews) {
    if (glob_matches(v, caller.webview_label)) return true;
  }
  return false;
}

}  // namespace

std::expected<OriginPattern, std::string> compile_origin_pattern(std::string_view text) {
  OriginPattern pattern;
  pattern.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::unexpected(fmt::format("{}: no scheme", text));
  pattern.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest;
  std::string_view port;
  bool has_port = false;
  // A bracketed IPv6 host may hold colons of its own.
  auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    has_port = true;
  }
  if (host.empty() || host.find_first_of("/?#@*") != std::string_view::npos) {
    return std::unexpected(fmt::format("{}: unsupported host pattern", text));
  }
  // Canonicalise the host the way page URLs are, so the comparison is exact.
  auto canonical = weburl::parse(fmt::format("{}://{}/", pattern.scheme, host));
  if (!canonical) return std::unexpected(fmt::format("{}: {}", text, canonical.error()));
  pattern.scheme = canonical->scheme;
  pattern.host = canonical->host;
  if (has_port && port == "*") {
    pattern.any_port = true;
  } else if (has_port) {
    // The port is parsed as part of a whole URL, so its validation and form are the URL parser's.
    auto with_port = weburl::parse(fmt::format("{}://{}:{}/", pattern.scheme, host, port));
    if (!with_port) return std::unexpected(fmt::format("{}: {}", text, with_port.error()));
    pattern.port = with_port->port;
  }
  return pattern;
}

// A URL without a host never matches; otherwise the optional ports are compared exactly as stored.
bool origin_matches(const OriginPattern& pattern, const weburl::Url& url) {
  if (url.scheme != pattern.scheme) return false;
  if (!url.has_host() || url.host != pattern.host) return false;
  if (pattern.any_port) return true;
  return url.port == pattern.port;
}

// Trace of "m*n" against "main": "m" matches, "*" records star=1 and mark=1, then "n" fails
// against "a" and "i". Each failure retries one character later, until "n" matches "n" and the
// pattern is used up, giving true.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last "*".
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The app's pairs go under kAppAclKey with no default group. Each stock key gets its pairs plus a
// default group of its listed defaults, and "core" collects "<key>:default" for every stock key.
PermissionLists build_permission_lists() {
  PermissionLists lists;

  PluginPermissions app;
  for (std::string_view command : kAppCommands) add_pair(app, dashed(command), std::string(command));
  lists.emplace(std::string(kAppAclKey), std::move(app));

  PermissionGroup core_default{"default", "", {}};
  for (const auto& stock : stock_permissions::stock_operations()) {
    PluginPermissions plugin;
    for (std::string_view op : stock.operations) add_pair(plugin, op, underscored(op));
    PermissionGroup group{"default", "", {}};
    for (std::string_view member : stock.defaults) group.permissions.emplace_back(member);
    plugin.default_group = std::move(group);
    lists.emplace(std::string(stock.key), std::move(plugin));
    core_default.permissions.push_back(fmt::format("{}:default", stock.key));
  }
  PluginPermissions core;
  core.default_group = std::move(core_default);
  lists.emplace("core", std::move(core));
  return lists;
}

// Both loopback patterns accept any port. The first loop grants built-in pages in the "feedback"
// or "main" window. The "desktop_" commands go to the main window only, whether it shows a
// built-in page or a plain-http loopback page. No grant lists web views, so only the window label
// decides, and `denied` stays empty.
std::expected<CommandAccess, std::string> build_command_access() {
  auto local_ip = compile_origin_pattern("http://127.0.0.1:*");
  if (!local_ip) return std::unexpected(local_ip.error());
  auto local_name = compile_origin_pattern("http://localhost:*");
  if (!local_name) return std::unexpected(local_name.error());

  const CallerOrigin app_page{OriginKind::AppPage, std::nullopt};
  const std::vector<std::string> both_windows{"feedback", "main"};
  const std::vector<std::string> main_only{"main"};

  CommandAccess access;
  for (std::string_view command : {std::string_view("daemon_view"), std::string_view("feedback_send"),
                                   std::string_view("fix"), kEventListen, kEventUnlisten, kEventEmit, kEventEmitTo,
                                   kWindowClose}) {
    access.allowed[std::string(command)] = {CommandGrant{app_page, both_windows, {}, std::nullopt}};
  }
  for (std::string_view command : kAppCommands) {
    if (!command.starts_with("desktop_")) continue;
    access.allowed[std::string(command)] = {
        CommandGrant{app_page, main_only, {}, std::nullopt},
        CommandGrant{CallerOrigin{OriginKind::RemotePage, *local_ip}, main_only, {}, std::nullopt},
        CommandGrant{CallerOrigin{OriginKind::RemotePage, *local_name}, main_only, {}, std::nullopt},
    };
  }
  return access;
}

// A matching deny grant wins over any allow grant, and a command the table does not list is
// refused.
bool admits(const CommandAccess& access, std::string_view command, const Caller& caller) {
  if (auto denied = access.denied.find(command); denied != access.denied.end()) {
    for (const auto& grant : denied->second) {
      if (grant_matches(grant, caller)) return false;
    }
  }
  auto allowed = access.allowed.find(command);
  if (allowed == access.allowed.end()) return false;
  for (const auto& grant : allowed->second) {
    if (grant_matches(grant, caller)) return true;
  }
  return false;
}

}  // namespace fernwick_desktop::command_access
