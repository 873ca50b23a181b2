// fake-daemon: the test fake daemon as a program of its own, for end-to-end
// runs of the built binary.
//
//   fake-daemon [--token T] [--machine-id M] [--status-file PATH]
//               [--proof right|wrong|uppercase|notfound|notjson|number]
//               [--ipv6] [--port N] [--log PATH] [--dashboard-dir DIR]
//               [--dashboard-page FILE]
//
// Prints "listening on {base}" once it serves, then runs until SIGTERM or
// SIGINT. --status-file is read afresh for every GET /api/status. --log gets
// one compact JSON line per request: {"method":..,"target":..,"headers":[[name,value],..]}.
// --dashboard-dir gets dashboard.json {"url","id","pid"} while it runs, as the
// real daemon announces itself; the file is removed on a clean exit.
// --dashboard-page serves FILE (read at start) as the HTML page at GET /.
#include "support/fake_daemon.h"
#include "support/test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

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

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--ipv6") {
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

  // Block the stop signals before any thread starts, so every thread inherits
  // the mask and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  FakeDaemon daemon(options);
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

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  if (!dashboard_path.empty()) ::unlink(dashboard_path.c_str());
  return 0;
}
