// fake-daemon: the test fake daemon as a program of its own, for end-to-end
// runs of the built binary.
//
//   fake-daemon [--token T] [--machine-id M] [--status-file PATH]
//               [--proof right|wrong|uppercase|notfound|notjson|number]
//               [--ipv6] [--host IP] [--port N] [--log PATH] [--dashboard-dir DIR]
//               [--dashboard-page FILE] [--page-reply PATH=FILE]...
//               [--identity-404] [--stop-listening-on-usr1]
//               [--close-listener-after-accept] [--stop-listening-after PATH]
//               [--wait-for-port] [--bind-device IFNAME] [--forward IPV4:PORT]
//
// Prints "listening on {base}" once it serves, then runs until SIGTERM or
// SIGINT. --status-file is read afresh for every GET /api/status. --log gets
// one compact JSON line per request: {"method":..,"target":..,"headers":[[name,value],..]}.
// --dashboard-dir gets dashboard.json {"url","id","pid"} while it runs, as the
// real daemon announces itself; the file is removed on a clean exit.
// --dashboard-page serves FILE (read at start) as the HTML page at GET /.
// --page-reply serves FILE (read at start) as an HTML page at GET PATH, not
// to be cached; it may be given for several paths.
// --identity-404 answers GET /api/peer/identity with 404 {"error":"not found"},
// as a listener that is no daemon at all.
// --stop-listening-on-usr1: SIGUSR1 closes the listening socket, so the port
// is free for another listener, while connections already accepted are still
// served; "stopped listening" is printed once the socket is closed.
// --close-listener-after-accept closes the listening socket once the first
// connection is accepted, and serves that connection on.
// --stop-listening-after PATH closes it once a request for PATH has come (a
// listener that served a page and left, keeping its connection).
// --wait-for-port prints "waiting for the port" and then tries a --port that
// someone listens on again every 2 ms for up to 20 s: it takes the port the
// moment its holder lets it go.
// --bind-device binds the listener to an interface (SO_BINDTODEVICE), which
// any user may do.
// --forward passes every request on to the server at IPV4:PORT (its method,
// target and body, as forward_request does) and answers what that answers:
// a listener that relays the daemon. --log then holds what it passed on.
#include "support/fake_daemon.h"
#include "support/test_util.h"

#include "port_owners.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace fernwick_desktop::testing;

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "fake-daemon: %s\n", why.c_str());
  return 2;
}

bool write_whole(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = ::close(fd) == 0 && ok;
  // Renamed into place so a reader never sees half a file.
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  FakeDaemonOptions options;
  std::string status_file, log_path, dashboard_dir, dashboard_page;
  ProofMode proof = ProofMode::Right;
  std::vector<std::pair<std::string, std::string>> page_replies;  // path, file
  bool identity_404 = false, stop_listening_on_usr1 = false;
  std::string stop_after;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--host" && i + 1 < argc) {
      options.host = argv[++i];
      continue;
    }
    if (arg == "--bind-device" && value(v)) {
      options.bind_device = v;
    } else if (arg == "--forward" && value(v)) {
      if (!fernwick_desktop::port_owners::endpoint_from_address(v)) return usage("bad address to forward to " + v);
      options.respond = [to = v](const Request& r) -> std::optional<Reply> { return forward_request(to, r); };
    } else if (arg == "--ipv6") {
      options.ipv6 = true;
    } else if (arg == "--token" && value(v)) {
      options.token = v;
    } else if (arg == "--machine-id" && value(v)) {
      options.machine_id = v;
    } else if (arg == "--status-file" && value(v)) {
      status_file = v;
    } else if (arg == "--log" && value(v)) {
      log_path = v;
    } else if (arg == "--dashboard-dir" && value(v)) {
      dashboard_dir = v;
    } else if (arg == "--dashboard-page" && value(v)) {
      dashboard_page = v;
    } else if (arg == "--page-reply" && value(v)) {
      const auto eq = v.find('=');
      // Replies match the path alone, so a query in PATH could never match.
      if (eq == std::string::npos || !v.starts_with('/') || v.find('?') < eq || eq + 1 == v.size())
        return usage("bad page reply " + v + " (want /PATH=FILE)");
      page_replies.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (arg == "--identity-404") {
      identity_404 = true;
    } else if (arg == "--stop-listening-on-usr1") {
      stop_listening_on_usr1 = true;
    } else if (arg == "--stop-listening-after" && value(v)) {
      stop_after = v;
    } else if (arg == "--wait-for-port") {
      options.wait_for_port = std::chrono::seconds(20);
    } else if (arg == "--close-listener-after-accept") {
      options.close_listener_after_accept = true;
    } else if (arg == "--port" && value(v)) {
      char* end = nullptr;
      unsigned long port = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || port > 65535) return usage("bad port " + v);
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--proof" && value(v)) {
      if (v == "right") proof = ProofMode::Right;
      else if (v == "wrong") proof = ProofMode::Wrong;
      else if (v == "uppercase") proof = ProofMode::Uppercase;
      else if (v == "notfound") proof = ProofMode::NotFound;
      else if (v == "notjson") proof = ProofMode::NotJson;
      else if (v == "number") proof = ProofMode::NumberProof;
      else return usage("bad proof mode " + v);
    } else {
      return usage("bad argument " + std::string(arg));
    }
  }

  int log_fd = -1;
  if (!log_path.empty()) {
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) return usage("cannot open log " + log_path);
    static std::mutex log_mu;
    options.on_request = [log_fd](const Request& r) {
      std::string line = "{\"method\":" + json_quote(r.method) + ",\"target\":" + json_quote(r.target) +
                         ",\"headers\":[";
      for (std::size_t i = 0; i < r.headers.size(); ++i) {
        if (i) line += ",";
        line += "[" + json_quote(r.headers[i].first) + "," + json_quote(r.headers[i].second) + "]";
      }
      line += "]}\n";
      // One write per line: a reader sees whole lines only.
      std::lock_guard lock(log_mu);
      [[maybe_unused]] auto n = ::write(log_fd, line.data(), line.size());
    };
  }

  // Set once the daemon exists; requests before that cannot arrive.
  static std::atomic<FakeDaemon*> self{nullptr};
  if (!stop_after.empty()) {
    auto logged = std::move(options.on_request);
    options.on_request = [logged = std::move(logged), stop_after](const Request& r) {
      if (logged) logged(r);
      if (r.path == stop_after)
        if (FakeDaemon* d = self.load()) d->stop_listening();
    };
  }

  // Block the handled signals before any thread starts, so every thread
  // inherits the mask and only sigwait below receives them. SIGUSR1 only when
  // asked for: otherwise it keeps its default and ends the program.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  if (stop_listening_on_usr1) sigaddset(&handled, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (options.wait_for_port.count() > 0) {
    std::printf("waiting for the port\n");
    std::fflush(stdout);
  }
  FakeDaemon daemon(options);
  self.store(&daemon);
  if (!daemon.ok()) {
    std::fprintf(stderr, "fake-daemon: %s\n", daemon.error().c_str());
    return 1;
  }
  daemon.set_proof_mode(proof);
  if (!status_file.empty()) daemon.set_status_file(status_file);
  if (!dashboard_page.empty()) {
    std::optional<std::string> page = read_file(dashboard_page);
    if (!page) return usage("cannot read " + dashboard_page);
    daemon.set_reply("GET", "/",
                     Reply{.body = std::move(*page), .content_type = "text/html; charset=utf-8",
                           .headers = {{"Cache-Control", "no-store"}}});
  }
  for (const auto& [path, file] : page_replies) {
    std::optional<std::string> page = read_file(file);
    if (!page) return usage("cannot read " + file);
    daemon.set_reply("GET", path,
                     Reply{.body = std::move(*page), .content_type = "text/html; charset=utf-8",
                           .headers = {{"Cache-Control", "no-store"}}});
  }
  if (identity_404)
    daemon.set_reply("GET", "/api/peer/identity", Reply{.status = 404, .body = R"({"error":"not found"})"});

  std::string dashboard_path;
  if (!dashboard_dir.empty()) {
    dashboard_path = dashboard_dir + "/dashboard.json";
    const std::string content = "{\"url\":" + json_quote(daemon.base()) + ",\"id\":" +
                                json_quote(options.machine_id) +
                                ",\"pid\":" + std::to_string(::getpid()) + "}\n";
    if (!write_whole(dashboard_path, content)) return usage("cannot write " + dashboard_path);
  }

  std::printf("listening on %s\n", daemon.base().c_str());
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&handled, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    daemon.stop_listening();
    std::printf("stopped listening\n");
    std::fflush(stdout);
  }
  if (!dashboard_path.empty()) ::unlink(dashboard_path.c_str());
  return 0;
}
