/*
 * Runs the command-line commands that need no window and prints their results.
 * run_headless_command dispatches on the command kind; each branch either returns an exit status
 * after printing to stdout or returns an error text. connect validates the address with
 * connect_base and checks that a Fernwick daemon answers there. It then proves the listener and
 * tests the token against it before saving the remote into prefs. Disconnect saves prefs without a
 * remote.
 */
#include "headless.h"


#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "channel.h"
#include "daemon_client.h"
#include "daemon_status.h"
#include "diag.h"
#include "json.h"
#include "localproof.h"
#include "screen.h"
#include "text.h"
#include "upgrade.h"
#include "version.h"
#include "weburl.h"

namespace fernwick_desktop::headless {

using daemon_client::DaemonError;
using command_line::CommandKind;

// Every printed line goes through here with one newline added; a failed write becomes "write
// output: ...".
std::expected<void, std::string> print_line(int fd, std::string_view text) {
  // Reports and answers carry what daemons and other programs said; no
  // control character of theirs reaches the terminal raw.
  auto written = fileio::write_all(fd, fmt::format("{}\n", text::escape_controls(text)));
  if (!written) return std::unexpected("write output: " + written.error());
  return {};
}

namespace {

// On success the value is the exit status to return.
CommandResult print(std::string_view text, int status) {
  if (auto r = print_line(STDOUT_FILENO, text); !r) return std::unexpected(r.error());
  return status;
}

// Prints the screen JSON for the daemon state plus dashboard, tray, machine and remote members.
// Exits 0 only when the daemon is Running, else 3.
CommandResult check(lib::Target& target) {
  auto state = daemon_status::target_fetch_state(target);
  weburl::Url dashboard = lib::target_dashboard_url(target);
  screen::Screen screen = screen::screen_for_state(state);
  json::Value out = screen::screen_value(screen);
  // screen_value's result is used as an object, and the extra members follow its own.
  auto& members = std::get<json::Object>(out.data);
  members.emplace_back("dashboard", dashboard.serialize());
  members.emplace_back("tray", daemon_status::state_title(state));
  if (target.remote)
    members.emplace_back("machine", fmt::format("{} ({})", target.remote->name, target.remote->url));
  else
    members.emplace_back("machine", "this machine");
  // A bool, true when a remote machine is the target.
  members.emplace_back("remote", target.remote.has_value());
  return print(json::to_pretty(out), state.is<daemon_status::Running>() ? 0 : 3);
}

CommandResult pause_or_resume(lib::Target& target, std::string_view path) {
  // Both the client and the admin token come from the target, so pause and resume act on whichever
  // machine is shown.
  auto client = lib::target_client(target);
  if (!client) return std::unexpected(client.error());
  auto token = lib::target_admin_token(target);
  if (!token) return std::unexpected(token.error());
  if (auto posted = localproof::client_post(**client, path, *token); !posted)
    return std::unexpected(posted.error().display());
  // Status is fetched after the post, so the printed line describes the daemon after the change.
  auto status = daemon_status::fetch_status(**client);
  if (!status) return std::unexpected(status.error().display());
  return print(daemon_status::status_summary_line(*status), 0);
}

// A token goes into an HTTP header: control characters there would let it
// smuggle a header of its own, and are never part of a real token.
bool has_control_characters(std::string_view token) {
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Longer than any host name (253 characters at most).
constexpr std::size_t kMaxShownName = 256;

CommandResult connect(lib::Target& target, const paths::Prefs& prefs, std::string_view address,
                      const std::string& token_line) {
  auto base = connect_base(address);
  if (!base) return std::unexpected(base.error());
  // Surrounding whitespace from a pasted line is dropped before the checks.
  std::string token(text::trim(token_line));
  if (token.empty()) return std::unexpected(std::string("Enter its admin token: run `fernwick admin-token` on that machine."));
  if (has_control_characters(token))
    return std::unexpected(std::string("That admin token has control characters in it; paste just the token."));

  auto client = daemon_client::daemon_client_new(*base);
  // A plain status fetch comes first. No answer and an unexpected answer each get their own
  // wording; other errors show the error's own display text.
  auto status = daemon_status::fetch_status(*client);
  if (!status) {
    const DaemonError& e = status.error();
    switch (e.kind) {
      case DaemonError::Kind::NotAnswering: return std::unexpected(fmt::format("Nothing answers at {}: {}", *base, e.text));
      case DaemonError::Kind::Unexpected:
        return std::unexpected(fmt::format("{} doesn't look like Fernwick: {}", *base, e.text));
      default: return std::unexpected(fmt::format("{}: {}", *base, e.display()));
    }
  }
  // A failed proof ends connect before the token is put in any request.
  auto proved = localproof::proven_address(*client, token);
  if (!proved)
    return std::unexpected(fmt::format("check the admin token with {}: {}", *base, proved.error().display()));

  // The token goes only to the listener that passed the proof.
  daemon_client::Headers headers{{"X-Fernwick-Request", "1"}, {"Authorization", "Bearer " + token}};
  // The probe posts to a slot named fernwick-desktop-check with force=check, and only the reply's
  // status is read.
  auto probe = daemon_client::client_send_to(*client, daemon_client::Method::Post,
                                             "/api/slots/fernwick-desktop-check/recycle?force=check", headers, *proved);
  if (!probe) {
    // The client's local proof is forgotten when the probe cannot be sent.
    localproof::forget_local_proof(*client);
    return std::unexpected(fmt::format("check the admin token with {}: {}", *base, probe.error().error().display()));
  }
  // The status decides. 403 is a refused token. 400 and 404 are the only statuses taken as the
  // token accepted, which lets the remote be saved. Any other 4xx or 5xx fails with the refusal's
  // text, and anything below 400 fails as well.
  if (probe->status == 403)
    return std::unexpected(fmt::format(
        "{} refused that admin token. Run `fernwick admin-token` on it and paste what it prints.", *base));
  if (probe->status >= 400 && probe->status != 400 && probe->status != 404)
    return std::unexpected(fmt::format("check the admin token with {}: {}", *base,
                                       daemon_client::refused_from_reply(*probe).display()));
  if (probe->status < 400)
    return std::unexpected(fmt::format(
        "check the admin token with {}: the token check unexpectedly succeeded (HTTP {})", *base, probe->status));

  // The remote stores the normalised base, the host name the daemon reported and the trimmed
  // token.
  paths::Remote remote{*base, status->host, token};
  if (auto saved = lib::save_prefs_with_remote(target, prefs, remote); !saved) return std::unexpected(saved.error());
  // The name is the daemon's to choose: shown escaped and cut, stored as given.
  return print(fmt::format("now showing {} ({})", text::escape_line(status->host, kMaxShownName), *base), 0);
}

}  // namespace

std::expected<std::string, std::string> connect_base(std::string_view address) {
  std::string_view a = text::trim(address);
  if (a.empty()) return std::unexpected(std::string("Enter the other machine's address."));
  bool has_scheme = a.find("://") != std::string_view::npos;
  auto url = weburl::parse(has_scheme ? std::string(a) : "http://" + std::string(a));
  if (!url) return std::unexpected(fmt::format("{} is not an address: {}", a, url.error()));
  // The later messages quote the trimmed input as typed.
  std::string q = text::quoted(a);
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(fmt::format("{}: use an http:// or https:// address", q));
  if (!url->has_host() || url->host.empty()) return std::unexpected(fmt::format("{} has no host name", q));
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment)
    return std::unexpected(fmt::format("{}: give just the host and port", q));
  if (!url->path.empty() && url->path != "/")
    return std::unexpected(fmt::format("{}: give just the host and port, without a path", q));
  // Port 8825 is added only to scheme-less input that has no port; an explicit scheme keeps its
  // default.
  if (!has_scheme && !url->port && !weburl::set_port(*url, 8825))
    return std::unexpected(fmt::format("{} cannot take a port", q));
  return url->origin();
}

CommandResult run_headless_command(const command_line::Command& command, lib::Target& target, const paths::Prefs& prefs,
                                   const std::string& token) {
  // Every listed kind returns from its case; reaching the end takes a value outside them.
  switch (command.kind) {
    case CommandKind::Run:
    case CommandKind::Background:
      // Run and Background belong to the window and are refused here.
      return std::unexpected(std::string("the GUI is not a headless command"));
    case CommandKind::Version:
      return print(fmt::format("fernwick-desktop {}", kVersion), 0);
    case CommandKind::Help:
      return print(command_line::kUsage, 0);
    case CommandKind::Check:
      return check(target);
    case CommandKind::Pause:
      return pause_or_resume(target, "/api/drain");
    case CommandKind::Resume:
      return pause_or_resume(target, "/api/resume");
    case CommandKind::Connect:
      return connect(target, prefs, command.address, token);
    case CommandKind::Disconnect:
      // Saves prefs with no remote.
      if (auto saved = lib::save_prefs_with_remote(target, prefs, std::nullopt); !saved)
        return std::unexpected(saved.error());
      return print("now showing this machine", 0);
    case CommandKind::Diagnostics: {
      // A daemon that does not answer is no failure here: the report says so.
      auto state = daemon_status::target_fetch_state(target);
      // The state title is passed as the report's headline, and the exit status is 0 whatever the
      // state.
      return print(diag::diagnostics_report(target, daemon_status::state_title(state), prefs.notifications), 0);
    }
    case CommandKind::CheckUpdate: {
      auto client = lib::target_client(target);
      if (!client) return std::unexpected(client.error());
      auto status = daemon_status::fetch_status(**client);
      if (!status) return std::unexpected(status.error().display());
      // Compares against the daemon's version, not this program's, and asks for beta releases only
      // when the daemon's channel is Beta.
      auto offer = upgrade::check_for_updates(upgrade::update_feed_url(), status->version,
                                              status->updates.channel == daemon_status::Channel::Beta);
      if (!offer) return std::unexpected(offer.error());
      // Exits 0 when an offer was found and 3 when there is none.
      return print(channel::update_offer_json(*offer), *offer ? 0 : 3);
    }
  }
  return std::unexpected(std::string("unknown command"));
}

}  // namespace fernwick_desktop::headless
