// CPU time of the windowed program while it watches an idle daemon, beside
// the floor of its toolkit measured in the same run:
//   - window hidden: --background with a tray host (a StatusNotifierWatcher
//     of the benchmark's own), the fake daemon running and idle; against
//     GTK's main loop with no window;
//   - window shown on the status page: no tray host, the daemon stopped;
//     against one GTK window with one web view on a static page.
// The floor is floor_webview, without a window and with one. Own process and
// web processes (its children and theirs) are counted apart, from /proc in
// clock ticks, over the same span after a warm-up; the own threads' share
// comes from the scheduler's nanosecond counts.
//
// Run it under a display and a private session bus, as the display tests
// run: bench/watch_cpu_bench.sh [build-dir] [--seconds N] [--warmup N]
// [--only hidden|shown].
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bus/session_bus.h"
#include "support/fake_daemon.h"
#include "support/launch.h"
#include "support/test_util.h"

namespace fernwick_desktop::bench {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::FakeDaemonOptions;
using testing::Launch;

const std::string kToken = "0123456789abcdef0123456789abcdef-token";
const std::string kIdle =
    R"({"host":"h","version":"1.0.0","mode":"active","namePrefix":"ci",)"
    R"("summary":{"slots":2,"idle":2,"busy":0,"starting":0,"unhealthy":0},)"
    R"("slots":[{"name":"ci-linux-1","state":"idle"},{"name":"ci-linux-2","state":"idle"}],"events":[]})";

struct ProcStat {
  std::string comm;
  pid_t ppid = 0;
  long utime = 0, stime = 0, cutime = 0, cstime = 0;
};

std::optional<ProcStat> read_stat(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  if (!f || !std::getline(f, line)) return std::nullopt;
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat s;
  s.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // Fields from the third on: state, ppid, ..., utime (14), stime, cutime, cstime.
  if (fields.size() < 15) return std::nullopt;
  s.ppid = std::stoi(fields[1]);
  s.utime = std::stol(fields[11]);
  s.stime = std::stol(fields[12]);
  s.cutime = std::stol(fields[13]);
  s.cstime = std::stol(fields[14]);
  return s;
}

std::vector<std::string> numeric_entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Every live process below `root`, with its stat.
std::map<pid_t, ProcStat> descendants(pid_t root) {
  std::map<pid_t, ProcStat> all;
  for (const auto& name : numeric_entries("/proc"))
    if (auto s = read_stat("/proc/" + name + "/stat")) all[std::stoi(name)] = *s;
  std::map<pid_t, ProcStat> out;
  std::set<pid_t> frontier{root};
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (const auto& [pid, s] : all)
      if (frontier.contains(s.ppid) && !out.contains(pid)) {
        out[pid] = s;
        next.insert(pid);
      }
    frontier = std::move(next);
  }
  return out;
}

struct Sample {
  long own = 0;  // the process's own threads, ended ones included
  long web = 0;  // its children and theirs, live or reaped
  std::set<std::string> children;
  std::map<pid_t, std::pair<std::string, long long>> threads;  // live threads: name, nanoseconds run
};

// Nanoseconds a thread has run, from the scheduler's own count.
long long run_ns(const std::string& task) {
  std::ifstream f(task + "/schedstat");
  long long ns = 0;
  f >> ns;
  return ns;
}

Sample sample(pid_t pid) {
  Sample out;
  auto self = read_stat("/proc/" + std::to_string(pid) + "/stat");
  if (!self) return out;
  out.own = self->utime + self->stime;
  out.web = self->cutime + self->cstime;
  for (const auto& [child, s] : descendants(pid)) {
    out.web += s.utime + s.stime + s.cutime + s.cstime;
    out.children.insert(s.comm);
  }
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& tid : numeric_entries(tasks))
    if (auto s = read_stat(tasks + "/" + tid + "/stat"))
      out.threads[std::stoi(tid)] = {s->comm, run_ns(tasks + "/" + tid)};
  return out;
}

struct Figure {
  std::string name;
  double own = 0, web = 0;  // percent of one core
  std::set<std::string> children;
  std::string note;
  std::vector<std::pair<std::string, double>> busiest;  // own threads
};

double percent(long ticks, std::chrono::duration<double> span) {
  return 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / span.count();
}

struct Options {
  std::chrono::seconds span{60};
  std::chrono::seconds warmup{10};
  bool hidden = true, shown = true;  // which pair to measure
};

// Warms up, then measures `pid` over the span; `passes` counts the watcher's
// passes when there is one to count.
Figure measure(const std::string& name, pid_t pid, const Options& options,
               const std::function<std::size_t()>& passes = {}) {
  std::this_thread::sleep_for(options.warmup);  // start-up work settles; a span, not a condition
  Sample before = sample(pid);
  std::size_t passes_before = passes ? passes() : 0;
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(options.span);
  Sample after = sample(pid);
  std::chrono::duration<double> span = std::chrono::steady_clock::now() - start;
  Figure f{name, percent(after.own - before.own, span), percent(after.web - before.web, span), after.children, {}, {}};
  if (passes) f.note = std::to_string(passes() - passes_before) + " passes";
  std::map<std::string, long long> by_name;
  for (const auto& [tid, thread] : after.threads)
    by_name[thread.first] += thread.second - (before.threads.contains(tid) ? before.threads.at(tid).second : 0);
  for (const auto& [name, ns] : by_name)
    if (ns >= 1000000) f.busiest.emplace_back(name, 100.0 * static_cast<double>(ns) / 1e9 / span.count());
  std::sort(f.busiest.begin(), f.busiest.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return f;
}

void print(const Figure& f) {
  std::printf("  %-44s %7.3f%% %8.3f%% %8.3f%%", f.name.c_str(), f.own, f.web, f.own + f.web);
  if (!f.note.empty()) std::printf("   %s", f.note.c_str());
  std::printf("\n");
  std::string children;
  for (const auto& c : f.children) children += (children.empty() ? "" : ", ") + c;
  if (!children.empty()) std::printf("      children: %s\n", children.c_str());
  std::string threads;
  for (std::size_t i = 0; i < f.busiest.size() && i < 5; ++i) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.3f%%", i ? ", " : "", f.busiest[i].first.c_str(), f.busiest[i].second);
    threads += part;
  }
  if (!threads.empty()) std::printf("      own threads (at least 1 ms): %s\n", threads.c_str());
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  return testing::eventually(done, limit);
}

int run(const Options& options) {
  testing::TempDir home;
  std::vector<Figure> figures;
  const std::string err = home / "app.err";

  if (options.hidden) {  // Hidden: a tray, no window, the daemon running and idle.
    FakeDaemon daemon(FakeDaemonOptions{.token = kToken, .machine_id = "abc"});
    if (!daemon.ok()) return std::fprintf(stderr, "fake daemon: %s\n", daemon.error().c_str()), 1;
    testing::write_daemon_home(home.path(), daemon, kToken, "abc");
    daemon.set_status_body(kIdle);
    testing::FakeStatusNotifierWatcher watcher;
    if (!watcher.owns_name()) return std::fprintf(stderr, "could not own org.kde.StatusNotifierWatcher\n"), 1;
    Launch app({"--background"}, testing::desktop_env(home.path()), err);
    if (!daemon.wait_for("GET", "/api/status", 3, 60s))
      return std::fprintf(stderr, "the program did not poll:\n%s", app.err().c_str()), 1;
    if (!wait_until([&] { return !watcher.items().empty(); }))
      return std::fprintf(stderr, "no tray icon registered:\n%s", app.err().c_str()), 1;
    figures.push_back(measure("window hidden (tray, --background)", app.pid(), options,
                              [&] { return daemon.count("GET", "/api/status"); }));
    if (daemon.count("GET", "/") != 0) figures.back().note += "; a page was loaded";
  }
  if (options.hidden) {
    Launch floor({}, testing::desktop_env(home.path()), home / "floor.err", FLOOR_BINARY);
    figures.push_back(measure("  floor: GTK main loop, no window", floor.pid(), options));
  }
  if (options.shown) {  // Shown: no tray host, so the window opens; the daemon stopped.
    FakeDaemon daemon(FakeDaemonOptions{.token = kToken, .machine_id = "abc"});
    testing::write_daemon_home(home.path(), daemon, kToken, "abc");
    // The automatic repair fails at once, so the page settles on its failure
    // screen instead of the spinner of "Starting Fernwick…" (30 s).
    testing::write_script(home / "bin/fernwick", "echo 'no service manager here' >&2\nexit 1\n");
    // Its address still logs each attempt, so the passes can be counted.
    daemon.set_reply("GET", "/api/status", testing::Reply{.drop = true});
    daemon.set_reply("GET", "/api/peer/identity", testing::Reply{.drop = true});
    Launch app({}, testing::desktop_env(home.path()), err);
    if (!daemon.wait_for("GET", "/api/status", 3, 60s))
      return std::fprintf(stderr, "the program did not poll:\n%s", app.err().c_str()), 1;
    if (!wait_until([&] { return !descendants(app.pid()).empty(); }))
      return std::fprintf(stderr, "no web process:\n%s", app.err().c_str()), 1;
    figures.push_back(measure("window shown on the status page (stopped)", app.pid(), options,
                              [&] { return daemon.count("GET", "/api/status"); }));
  }
  if (options.shown) {
    std::string page = home / "static.html";
    testing::write_file(page, "<!doctype html><title>floor</title><h1>Fernwick</h1><p>A static page.</p>\n");
    Launch floor({"file://" + page}, testing::desktop_env(home.path()), home / "floor.err", FLOOR_BINARY);
    if (!wait_until([&] { return !descendants(floor.pid()).empty(); }))
      return std::fprintf(stderr, "the floor made no web process\n"), 1;
    figures.push_back(measure("  floor: GTK + one web view, static page", floor.pid(), options));
  }

  std::printf("CPU time while watching an idle daemon, %llds after a %llds warm-up, %% of one core\n",
              static_cast<long long>(options.span.count()), static_cast<long long>(options.warmup.count()));
  std::printf("  %-44s %8s %9s %9s\n", "", "own", "web", "total");
  for (const auto& f : figures) print(f);
  std::printf("  aim: under 0.2%% of one core with the window hidden\n");
  return 0;
}

}  // namespace
}  // namespace fernwick_desktop::bench

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: watch_cpu_bench [--seconds N] [--warmup N] [--only hidden|shown]\n";
  fernwick_desktop::bench::Options options;
  if (argc % 2 == 0) return std::fprintf(stderr, "%s", kUsage), 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    long number = std::atol(value.c_str());
    if (flag == "--seconds" && number > 0) {
      options.span = std::chrono::seconds(number);
    } else if (flag == "--warmup" && number >= 0) {
      options.warmup = std::chrono::seconds(number);
    } else if (flag == "--only" && (value == "hidden" || value == "shown")) {
      options.hidden = value == "hidden";
      options.shown = value == "shown";
    } else {
      return std::fprintf(stderr, "%s", kUsage), 2;
    }
  }
  return fernwick_desktop::bench::run(options);
}
