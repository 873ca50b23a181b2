// Start-up, memory and --check figures of the built program, each printed
// beside a reference measured in the same run under the same conditions:
//
//   app_bench startup [--runs N] [--trace]
//       time from starting the process to the first page finished loading in
//       its window, fernwick-desktop against floor_webview on the same page;
//       --trace lists, for every run, the requests the server saw and when
//   app_bench memory [--rounds N] [--seconds S]
//       RSS, PSS and anonymous memory of the program's own process and of
//       its WebKit processes S seconds (default 60) after start, against
//       floor_webview, and where the own process's extra RSS sits
//   app_bench check [--runs N]
//       fernwick-desktop --check against one curl call making the requests
//       --check made
//
// startup and memory need a display and a session bus (bench/run-app-benches
// starts Xvfb and D-Bus). The two sides alternate, so neither always goes first.
//
// The dashboard both windows open is served by the fake daemon: a small page
// whose script asks for "/loaded" once the page's load event fired. That
// request, seen by the server, marks the finished load for both programs
// alike, from outside either of them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_daemon.h"
#include "support/test_util.h"

namespace fernwick_desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef0123456789abcdef-bench";
const std::string kMachineId = "bench-machine";
const std::string kActive =
    R"({"host":"bench","version":"1.0.0","mode":"active","summary":{"slots":1,"idle":1,"busy":0,"starting":0,"unhealthy":0}})";

const std::string kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Fernwick</title>
<script src="/bench.js"></script></head>
<body><h1>Fernwick</h1><p>1 runner idle</p></body></html>
)";
// The load event fires once the document and its sub-resources are in.
const std::string kScript = R"(addEventListener("load", () => { fetch("/loaded", {cache: "no-store"}); });
)";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "app_bench: %s\n", why.c_str());
  std::exit(1);
}

// What the server saw since the last reset: every request with its time,
// and when the page and "/loaded" were first asked for.
class RequestLog {
 public:
  void reset() {
    std::lock_guard lock(mu_);
    page_.reset();
    loaded_.reset();
    seen_.clear();
  }
  void saw(const std::string& method, const std::string& target) {
    auto now = Clock::now();
    {
      std::lock_guard lock(mu_);
      seen_.emplace_back(now, method + " " + target);
      if (target != "/" && target != "/loaded") return;
      auto& slot = target == "/" ? page_ : loaded_;
      if (!slot) slot = now;
    }
    cv_.notify_all();
  }
  // Every request since the last reset, with its time.
  std::vector<std::pair<Clock::time_point, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The times of the page request and of "/loaded", once "/loaded" came.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> wait(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return loaded_.has_value(); });
    if (!loaded_ || !page_) return std::nullopt;
    return std::pair{*page_, *loaded_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> page_, loaded_;
  std::vector<std::pair<Clock::time_point, std::string>> seen_;
};

RequestLog g_requests;

// A private HOME with the daemon files, and the fake daemon serving the
// daemon API, the dashboard page and a release feed with no newer version.
class Bench {
 public:
  Bench() {
    if (!daemon.ok()) fail("fake daemon: " + daemon.error());
    write_daemon_home(home.path(), daemon, kToken, kMachineId);
    daemon.set_status_body(kActive);
    const std::vector<std::pair<std::string, std::string>> no_store{{"Cache-Control", "no-store"}};
    daemon.set_reply("GET", "/", {.status = 200, .body = kPage, .content_type = "text/html; charset=utf-8", .headers = no_store});
    daemon.set_reply("GET", "/bench.js", {.status = 200, .body = kScript, .content_type = "text/javascript", .headers = no_store});
    daemon.set_reply("GET", "/loaded", {.status = 204, .body = "", .content_type = "", .headers = no_store});
    daemon.set_reply("GET", "/latest.txt", {.status = 200, .body = "1.0.0\n", .content_type = "text/plain"});
    ::mkdir(runtime().c_str(), 0700);
  }

  std::string runtime() const { return home / "run"; }
  // The address the program's main window opens for a running daemon.
  std::string dashboard() const { return daemon.base() + "/#/overview"; }

  std::vector<std::string> env() const {
    std::map<std::string, std::string> e{{"HOME", home.path()},
                                         {"PATH", home / "bin" + ":/usr/bin:/bin"},
                                         {"XDG_RUNTIME_DIR", runtime()},
                                         {"XDG_DATA_HOME", home / "data"},
                                         {"XDG_CACHE_HOME", home / "cache"},
                                         {"XDG_CONFIG_HOME", home / "config"},
                                         {"FERNWICK_UPDATE_FEED", daemon.base() + "/latest.txt"},
                                         {"FERNWICK_LATEST_JSON", daemon.base() + "/latest.json"}};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "WEBKIT_DISABLE_COMPOSITING_MODE",
                             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "LANG"})
      if (const char* v = std::getenv(name)) e[name] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : e) out.push_back(k + "=" + v);
    return out;
  }

  TempDir home;
  FakeDaemon daemon{FakeDaemonOptions{.token = kToken, .machine_id = kMachineId, .on_request = [](const Request& r) {
                                        g_requests.saw(r.method, r.target);
                                      }}};
};

// Starts a program with exactly this environment; standard output and error
// go to files (or /dev/null when the path is empty).
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
            const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  std::vector<std::string> a = args, e = env;
  for (auto& s : a) argv.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail(fmt::format("start {}: {}", args[0], std::strerror(rc)));
  return pid;
}

// Parent of every process, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name may hold spaces and parentheses: fields resume after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) out[static_cast<pid_t>(std::stol(name))] = ppid;
  }
  return out;
}

std::vector<pid_t> descendants(pid_t root) {
  auto tree = parents();
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (const auto& [child, parent] : tree)
      if (parent == p) {
        out.push_back(child);
        todo.push_back(child);
      }
  }
  return out;
}

void reap_all() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ends a started program and every process it started (its web processes),
// and waits until all of them are gone, so the next run starts on a quiet
// machine. This process is their subreaper, so orphans come back here.
void stop_family(pid_t pid) {
  std::vector<pid_t> family = descendants(pid);
  family.push_back(pid);
  ::kill(pid, SIGTERM);
  auto all_gone = [&] {
    reap_all();
    return std::all_of(family.begin(), family.end(), gone);
  };
  auto deadline = Clock::now() + 10s;
  while (!all_gone() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  for (pid_t p : family)
    if (!gone(p)) ::kill(p, SIGKILL);
  while (!all_gone()) std::this_thread::sleep_for(5ms);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median = 0, mean = 0, min = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(n);
  s.min = v.front();
  s.max = v.back();
  return s;
}

std::string file_text(const std::string& path) { return read_file(path).value_or(""); }

// ---- the two windowed programs ------------------------------------------

enum class Side { App, Floor };

const char* side_name(Side side) { return side == Side::App ? "fernwick-desktop" : "floor_webview"; }

std::vector<Side> round_order(int round) {
  return round % 2 == 0 ? std::vector<Side>{Side::App, Side::Floor} : std::vector<Side>{Side::Floor, Side::App};
}

struct Started {
  pid_t pid = -1;
  Clock::time_point at;
  double page_ms = 0;  // until the page was asked for
  double load_ms = 0;  // until it finished loading
};

// Starts one side and waits for its first page to finish loading.
Started start_window(Bench& bench, Side side) {
  // A fresh start, as after a log-in: no socket left by the last run.
  ::unlink((bench.runtime() + "/fernwick-desktop.sock").c_str());
  std::vector<std::string> args = side == Side::App ? std::vector<std::string>{FERNWICK_BINARY}
                                                    : std::vector<std::string>{FLOOR_BINARY, bench.dashboard()};
  const std::string err = bench.home / fmt::format("{}.err", side_name(side));
  g_requests.reset();
  Started s;
  s.at = Clock::now();
  s.pid = spawn(args, bench.env(), "", err);
  auto loaded = g_requests.wait(s.at + 60s);
  if (!loaded) {
    stop_family(s.pid);
    fail(fmt::format("{} did not load the page within 60 s; its standard error:\n{}", side_name(side), file_text(err)));
  }
  s.page_ms = ms(loaded->first - s.at);
  s.load_ms = ms(loaded->second - s.at);
  return s;
}

int startup(int runs, bool trace) {
  Bench bench;
  // One untimed start each fills the font, shader and disk caches both use,
  // and lets the dashboard store the admin token it reloads for once.
  for (Side side : {Side::App, Side::Floor}) stop_family(start_window(bench, side).pid);
  std::map<Side, std::vector<double>> times, asked;
  for (int i = 0; i < runs; ++i) {
    for (Side side : round_order(i)) {
      auto s = start_window(bench, side);
      times[side].push_back(s.load_ms);
      asked[side].push_back(s.page_ms);
      if (trace) {
        std::string line = fmt::format("  {} run {}:", side_name(side), i + 1);
        for (const auto& [at, what] : g_requests.seen()) line += fmt::format(" {} {:.0f};", what, ms(at - s.at));
        fmt::print("{}\n", line);
      }
      stop_family(s.pid);
    }
  }
  fmt::print("start-up: process start to first page loaded in the window ({} runs each, alternating; ms)\n", runs);
  fmt::print("  {:<18} {:>8} {:>8} {:>8} {:>8}   {:>14}\n", "", "median", "mean", "min", "max", "page asked for");
  for (Side side : {Side::App, Side::Floor}) {
    auto s = stats(times[side]);
    fmt::print("  {:<18} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f}   {:>14.1f}\n", side_name(side), s.median, s.mean, s.min,
               s.max, stats(asked[side]).median);
  }
  double ratio = stats(times[Side::App]).median / stats(times[Side::Floor]).median;
  fmt::print("  ratio of medians {:.2f}x (aim: at most 1.20x) {}\n", ratio, ratio <= 1.2 ? "met" : "MISSED");
  return 0;
}

// ---- memory ---------------------------------------------------------------

struct Usage {
  double rss = 0, pss = 0, anon = 0;  // MiB
};

// RSS, PSS and anonymous memory (heap, stacks) of one process. PSS shares out
// library pages among every process mapping them, other programs on the
// machine included; anonymous memory is the process's own alone.
Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string key;
  long kb;
  while (in >> key) {
    double* field = key == "Rss:" ? &u.rss : key == "Pss:" ? &u.pss : key == "Anonymous:" ? &u.anon : nullptr;
    if (field && in >> kb) *field = kb / 1024.0;
    in.ignore(1 << 20, '\n');
  }
  return u;
}

std::string comm_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

// Memory of the program's own process and of what it started, by kind.
std::map<std::string, Usage> snapshot(pid_t pid) {
  std::map<std::string, Usage> out;
  out["own"] = usage_of(pid);
  for (pid_t p : descendants(pid)) {
    std::string comm = comm_of(p);
    // The kernel keeps 15 bytes of a name: "WebKitWebProces", "WebKitNetworkPr".
    std::string group = comm.starts_with("WebKitWebProc")   ? "web"
                        : comm.starts_with("WebKitNetwork") ? "network"
                                                            : "other";
    auto u = usage_of(p);
    auto& g = out[group];
    g.rss += u.rss;
    g.pss += u.pss;
    g.anon += u.anon;
  }
  return out;
}

// Resident memory of one process by what is mapped: a file's path, or the
// kernel's name of the area ("[heap]", "[stack]"), or "[anon]".
std::map<std::string, double> resident_by_mapping(pid_t pid) {
  std::map<std::string, double> out;
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  std::string line, name;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.empty()) continue;
    if (first.back() != ':') {
      // A mapping's head: "start-end perms offset dev inode [path]".
      std::string perms, offset, dev, inode, path;
      fields >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, path);
      name = path.empty() ? "[anon]" : path;
    } else if (first == "Rss:") {
      long kb = 0;
      fields >> kb;
      out[name] += kb / 1024.0;
    }
  }
  return out;
}

int memory(int rounds, int seconds) {
  Bench bench;
  // As for start-up: measured runs find the caches and the stored dashboard
  // token a user's later starts find.
  for (Side side : {Side::App, Side::Floor}) stop_family(start_window(bench, side).pid);
  std::map<Side, std::vector<std::map<std::string, Usage>>> seen;
  std::map<Side, std::map<std::string, double>> mapped;  // mean over the rounds
  for (int i = 0; i < rounds; ++i) {
    for (Side side : round_order(i)) {
      auto s = start_window(bench, side);
      // The figure is taken at a fixed age of the process, whatever it does meanwhile.
      std::this_thread::sleep_until(s.at + std::chrono::seconds(seconds));
      seen[side].push_back(snapshot(s.pid));
      for (const auto& [name, mib] : resident_by_mapping(s.pid)) mapped[side][name] += mib / rounds;
      stop_family(s.pid);
    }
  }
  auto median_of = [&](Side side, const std::string& group, double Usage::*field) {
    std::vector<double> v;
    for (auto& snap : seen[side]) v.push_back(snap.count(group) ? snap[group].*field : 0.0);
    return stats(v).median;
  };
  fmt::print("memory: {} s after start ({} rounds, alternating; median, MiB)\n", seconds, rounds);
  fmt::print("  {:<18} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>9}\n", "", "own RSS", "own PSS", "own anon",
             "web RSS", "web PSS", "net RSS", "net PSS", "total PSS");
  for (Side side : {Side::App, Side::Floor}) {
    double total = 0;
    for (const char* g : {"own", "web", "network", "other"}) total += median_of(side, g, &Usage::pss);
    fmt::print("  {:<18} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>9.1f}\n", side_name(side),
               median_of(side, "own", &Usage::rss), median_of(side, "own", &Usage::pss),
               median_of(side, "own", &Usage::anon), median_of(side, "web", &Usage::rss),
               median_of(side, "web", &Usage::pss), median_of(side, "network", &Usage::rss),
               median_of(side, "network", &Usage::pss), total);
  }
  auto above = [&](double Usage::*field) {
    return median_of(Side::App, "own", field) - median_of(Side::Floor, "own", field);
  };
  fmt::print("  own process above the floor: RSS {:+.1f} MiB (aim: at most 15 MiB) {}; PSS {:+.1f}, anon {:+.1f} MiB\n",
             above(&Usage::rss), above(&Usage::rss) <= 15 ? "met" : "MISSED", above(&Usage::pss),
             above(&Usage::anon));
  // Where the own process's extra resident memory sits.
  std::vector<std::pair<double, std::string>> extra;
  for (const auto& [name, mib] : mapped[Side::App]) extra.emplace_back(mib - mapped[Side::Floor][name], name);
  std::sort(extra.rbegin(), extra.rend());
  fmt::print("  largest parts of the own process's RSS above the floor (mean, MiB):\n");
  for (std::size_t i = 0; i < extra.size() && i < 10 && extra[i].first >= 0.1; ++i)
    fmt::print("    {:+6.1f}  {}\n", extra[i].first, extra[i].second);
  return 0;
}

// ---- --check against curl -------------------------------------------------

struct Sent {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool operator==(const Sent&) const = default;
};

std::vector<Sent> sent(const FakeDaemon& daemon) {
  std::vector<Sent> out;
  for (const auto& r : daemon.requests()) out.push_back({r.method, r.target, r.body, r.headers});
  return out;
}

// One curl call that sends what --check sent: same methods, targets, headers
// (curl's own User-Agent removed, since the program sends none) and bodies.
std::vector<std::string> curl_call(const std::vector<Sent>& requests, const std::string& base) {
  std::vector<std::string> args{"/usr/bin/curl"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (i) args.push_back("--next");
    args.insert(args.end(), {"-sS", "-H", "User-Agent:"});
    if (r.method != "GET") args.insert(args.end(), {"-X", r.method});
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower == "host" || lower == "accept" || lower == "content-length") continue;
      args.insert(args.end(), {"-H", name + ": " + value});
    }
    if (!r.body.empty()) args.insert(args.end(), {"--data-binary", r.body});
    args.push_back(base + r.target);
  }
  return args;
}

// Runs a program to its end; answers its wall time.
double timed_run(const std::vector<std::string>& args, const std::vector<std::string>& env, int* status_out = nullptr) {
  auto t0 = Clock::now();
  pid_t pid = spawn(args, env, "", "");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto t1 = Clock::now();
  if (status_out) *status_out = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ms(t1 - t0);
}

std::string describe(const std::vector<Sent>& requests) {
  std::string out;
  for (const auto& r : requests) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", r.method, r.target);
  return out;
}

int check(int runs) {
  Bench bench;
  const std::vector<std::string> program{FERNWICK_BINARY, "--check"};
  int status = -1;
  bench.daemon.clear_requests();
  timed_run(program, bench.env(), &status);
  if (status != 0) fail(fmt::format("--check ended with status {}, not 0 (daemon running)", status));
  auto requests = sent(bench.daemon);
  auto curl = curl_call(requests, bench.daemon.base());
  bench.daemon.clear_requests();
  timed_run(curl, bench.env(), &status);
  if (status != 0) fail(fmt::format("curl ended with status {}", status));
  bool same = sent(bench.daemon) == requests;

  std::map<Side, std::vector<double>> times;  // App: --check, Floor: curl
  for (int i = 0; i < runs; ++i) {
    for (Side side : round_order(i)) {
      bench.daemon.clear_requests();
      times[side].push_back(timed_run(side == Side::App ? program : curl, bench.env(), &status));
      if (status != 0) fail(fmt::format("{} ended with status {}", side == Side::App ? "--check" : "curl", status));
    }
  }
  fmt::print("--check against curl making the same requests ({} runs each, interleaved; ms)\n", runs);
  fmt::print("  requests: {} (curl sends the same: {})\n", describe(requests), same ? "yes" : "NO");
  fmt::print("  {:<26} {:>8} {:>8} {:>8} {:>8}\n", "", "median", "mean", "min", "max");
  for (Side side : {Side::App, Side::Floor}) {
    auto s = stats(times[side]);
    fmt::print("  {:<26} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f}\n",
               side == Side::App ? "fernwick-desktop --check" : "curl", s.median, s.mean, s.min, s.max);
  }
  double ratio = stats(times[Side::App]).median / stats(times[Side::Floor]).median;
  fmt::print("  ratio of medians {:.2f}x (aim: at most 1.20x) {}\n", ratio, ratio <= 1.2 ? "met" : "MISSED");
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: app_bench startup [--runs N] [--trace] | memory [--rounds N] [--seconds S] | check [--runs N]\n");
  return 2;
}

}  // namespace
}  // namespace fernwick_desktop::testing

int main(int argc, char** argv) {
  using namespace fernwick_desktop::testing;
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::map<std::string, int> opts{{"--runs", mode == "check" ? 200 : 20}, {"--rounds", 2}, {"--seconds", 60}};
  bool trace = false;
  for (int i = 2; i < argc; ++i) {
    if (mode == "startup" && std::string_view(argv[i]) == "--trace") {
      trace = true;
      continue;
    }
    auto it = opts.find(argv[i]);
    if (it == opts.end() || i + 1 >= argc) return usage();
    char* end = nullptr;
    long v = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || v < 1 || v > 100000) return usage();
    it->second = static_cast<int>(v);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Web processes outlive a killed program for a moment; as their subreaper
  // this process sees them end before the next run starts.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (mode == "startup") return startup(opts["--runs"], trace);
  if (mode == "memory") return memory(opts["--rounds"], opts["--seconds"]);
  if (mode == "check") return check(opts["--runs"]);
  return usage();
}
