/*
 * Builds and keeps the daemon target. The base URL comes from a remembered remote machine or from
 * the listen address in the daemon's config.json, falling back to the default address whenever a
 * step fails, and problems are collected in config_error instead of stopping. The resulting
 * TargetLink (URL, client, problem) sits under the target's link mutex. refresh_target_link
 * replaces it after each discovery pass, and the accessors read it under the same lock, refusing a
 * client or a dashboard match while a problem is set.
 */
#include "lib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fileio.h"
#include "json.h"
#include "localproof.h"
#include "stderr_line.h"
#include "text.h"

namespace fernwick_desktop::lib {

std::expected<std::string, std::string> listen_address_url(std::string_view listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(fmt::format("listen address {} has no port", text::quoted(listen)));
  std::string_view port_text = listen.substr(colon + 1);
  // One leading plus is allowed; "+" alone leaves no digits and fails as a bad port.
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  bool digits = !port_text.empty();
  unsigned long port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Checking inside the loop stops a long digit run before it can overflow; "70000" fails at its
    // fifth digit.
    if (port > 65535) {
      digits = false;
      break;
    }
  }
  if (!digits) return std::unexpected(fmt::format("listen address {} has a bad port", text::quoted(listen)));
  std::string_view host = listen.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string h;
  if (host.empty() || host == "::" || host == "0.0.0.0")
    h = "127.0.0.1";
  else if (host.find(':') != std::string_view::npos)
    h = fmt::format("[{}]", host);
  else
    h = host;
  return fmt::format("http://{}:{}", h, port);
}

TargetLink build_target_link(std::string_view base, std::optional<std::string> problem) {
  auto url = weburl::parse(base);
  // An unparsable base still gets a client; the link's URL is then a default-constructed Url.
  return TargetLink{url ? *url : weburl::Url{}, daemon_client::daemon_client_new(base), std::move(problem)};
}

std::string listen_from_config(const std::string& path, std::string_view text,
                               std::optional<std::string>& config_error) {
  auto value = json::parse(text);
  // A parse error records the positioned message and falls through to the default.
  if (!value) {
    config_error = fmt::format("parse {}: {}", fileio::display(path), value.error().to_string());
  } else if (const json::Value* l = value->get("listen")) {
    if (auto s = l->as_string()) {
      // An empty string counts like a missing key.
      if (!s->empty()) return *s;
    } else if (!l->is_null()) {
      config_error = fmt::format("{}: listen must be a string, got {}", fileio::display(path), json::to_compact(*l));
    }
  }
  return std::string(kDefaultListen);
}

std::string base_from_listen(std::string_view listen, std::optional<std::string>& config_error) {
  auto base = listen_address_url(listen);
  if (!base) {
    config_error = base.error();
    return std::string(kDefaultBase);
  }
  // A host the URL parser refuses (a space, say) is a configuration problem
  // like any other bad listen address, never a reason to stop.
  if (auto url = weburl::parse(*base); !url) {
    config_error = fmt::format("listen address {} is not a usable address: {}", text::quoted(listen), url.error());
    return std::string(kDefaultBase);
  }
  return *base;
}

namespace {

// The listen address from the daemon's config.json, with any configuration problem.
std::string configured_base(const paths::DaemonPaths& daemon, std::optional<std::string>& config_error) {
  std::string listen(kDefaultListen);
  const auto& path = daemon.config;
  // A settings path that could not be worked out is itself the configuration problem.
  if (!path) {
    config_error = path.error();
  } else if (struct stat st{}; ::stat(path->c_str(), &st) == 0) {
    auto data = fileio::read_text(*path);
    if (!data)
      config_error = fmt::format("read {}: {}", fileio::display(*path), data.error().text);
    else
      listen = listen_from_config(*path, *data, config_error);
  }
  // Runs even after an error, so the default listen address still becomes a URL.
  return base_from_listen(listen, config_error);
}

}  // namespace

TargetHandle local_target(const paths::Env& env) {
  auto target = std::make_shared<Target>();
  target->env = env;
  target->daemon = paths::daemon_paths(env);
  target->address = configured_base(target->daemon, target->config_error);
  *target->link.lock() = build_target_link(target->address, std::nullopt);
  // Discovery is skipped after a configuration error, leaving the link at the configured or
  // default base; a failed discovery is only printed.
  if (!target->config_error) {
    auto outcome = refresh_target_link(*target);
    if (outcome.kind == discover::DiscoveryOutcome::Kind::Failed) print_diagnostic(outcome.text);
  }
  return target;
}

TargetHandle resolve_target(const paths::Env& env, const std::optional<paths::Remote>& remote) {
  if (!remote) return local_target(env);
  auto url = weburl::parse(remote->url);
  if (!url) {
    // An unusable remembered address falls back to the local target, and that address's error
    // replaces any configuration error.
    auto target = local_target(env);
    target->config_error =
        fmt::format("the remembered machine's address {} is bad: {}", text::quoted(remote->url), url.error());
    return target;
  }
  auto target = std::make_shared<Target>();
  target->env = env;
  target->daemon = paths::daemon_paths(env);
  target->remote = remote;
  target->address = remote->url;
  // A remote target runs no discovery; its link stays at the remembered URL.
  TargetLink link = build_target_link(remote->url, std::nullopt);
  // Another machine is not asked for the local proof. One remembered at an
  // address of this machine is: whoever holds that port now may not be who
  // held it when it was remembered.
  link.client = daemon_client::daemon_client_new(remote->url);
  // verify_local is set when loopback_port finds a port, which happens only when proof_targets
  // shows the base reaches this machine.
  link.client->verify_local = localproof::loopback_port(link.client->base).has_value();
  *target->link.lock() = std::move(link);
  return target;
}

discover::DiscoveryOutcome refresh_target_link(Target& target) {
  using Kind = discover::DiscoveryOutcome::Kind;
  auto outcome = discover::discover_daemon(target.daemon, target.address);
  // A failed pass leaves the current link untouched.
  if (outcome.kind == Kind::Failed) return outcome;
  std::optional<std::string> problem;
  if (outcome.kind == Kind::Foreign) {
    problem = fmt::format("the Fernwick at {} is another user's (machine id {}); yours is not running", outcome.base,
                          outcome.id);
    bool changed;
    {
      auto link = target.link.lock();
      // Only a changed problem is printed, so repeated passes over the same foreign daemon report
      // it once; the lock is released before printing.
      changed = link->problem != problem;
    }
    if (changed) print_diagnostic(*problem);
  }
  // A foreign daemon still gets a link, carrying the problem that blocks target_client and
  // dashboard matches.
  TargetLink fresh = build_target_link(outcome.base, std::move(problem));
  {
    auto link = target.link.lock();
    // Swapping leaves the old link in fresh, so its client is destroyed after the lock scope ends.
    std::swap(*link, fresh);
  }
  return outcome;  // the old link is dropped here, outside the lock
}

std::expected<daemon_client::ClientHandle, std::string> target_client(Target& target) {
  auto link = target.link.lock();
  // While another user's daemon holds the address, the problem text is returned instead of a
  // client.
  if (link->problem) return std::unexpected(*link->problem);
  return link->client;
}

weburl::Url target_dashboard_url(Target& target) { return target.link.lock()->url; }

bool target_is_dashboard(Target& target, const weburl::Url& page) {
  auto link = target.link.lock();
  // A link with a problem matches no page; otherwise the page must share the link URL's origin.
  return !link->problem && weburl::same_origin(page, link->url);
}

bool target_is_dashboard(Target& target, std::string_view page) {
  auto url = weburl::parse(page);
  // An unparsable page string is never the dashboard.
  return url && target_is_dashboard(target, *url);
}

std::expected<std::string, std::string> target_admin_token(const Target& target) {
  // A remembered machine's stored token wins even when its address is on this machine.
  if (target.remote) return target.remote->token;
  // An unresolved token path passes its error through unchanged.
  if (!target.daemon.admin_token) return target.daemon.admin_token;
  return daemon_client::read_local_admin_token(*target.daemon.admin_token);
}

std::expected<void, std::string> save_prefs_with_remote(const Target& target, const paths::Prefs& prefs,
                                                        std::optional<paths::Remote> remote) {
  auto path = paths::settings_path(target.env);
  if (!path) return std::unexpected(path.error());
  // The caller's prefs stay as they are; only the copy gets the new remote.
  paths::Prefs copy = prefs;
  copy.remote = std::move(remote);
  return paths::save_prefs(*path, copy);
}

}  // namespace fernwick_desktop::lib
