// Measuring our code beside a reference under the same conditions.
//
// A figure measured after another one inherits its heap: freed memory still
// held by the allocator, or already handed back to the kernel, changes the
// next figure by several times. So each figure comes from a fresh process
// (this benchmark run again as `{exe} --measure {name}`), the contenders take
// turns over several rounds, first one and then the other starting a round,
// and the median of the rounds is reported.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fernwick_bench {

struct Contender {
  std::string_view name;
  // Builds its input (not timed) and answers the work to time.
  std::function<std::function<void()>()> prepare;
};

// Seconds per call of `f`: a few untimed calls first, then calls for at least
// `budget` and at least `min_runs` calls.
inline double seconds_per_run(const std::function<void()>& f, std::chrono::milliseconds budget, int min_runs) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 2; ++i) f();
  int runs = 0;
  auto start = clock::now();
  while (runs < min_runs || clock::now() - start < budget) {
    f();
    ++runs;
  }
  return std::chrono::duration<double>(clock::now() - start).count() / runs;
}

// Runs one contender in a child process and answers its seconds per call.
inline double measure_in_child(std::string_view name) {
  int out[2];
  if (pipe(out) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::string flag = "--measure", arg(name);
  char* argv[] = {const_cast<char*>("bench"), flag.data(), arg.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    std::fprintf(stderr, "measuring %.*s failed\n", static_cast<int>(name.size()), name.data());
    std::exit(1);
  }
  return std::strtod(text.c_str(), nullptr);
}

// The rounds asked for on the command line (`{exe} [rounds]`), or `fallback`.
inline int rounds_from(int argc, char** argv, int fallback) {
  return argc == 2 ? std::max(1, std::atoi(argv[1])) : fallback;
}

// The whole benchmark: in a child, measures the contender named on the
// command line and prints its figure; otherwise answers each contender's
// median seconds per call over `rounds` rounds of fresh processes.
inline std::map<std::string, double> run(int argc, char** argv, std::span<const Contender> contenders, int rounds,
                                         std::chrono::milliseconds budget, int min_runs) {
  if (argc == 3 && std::string_view(argv[1]) == "--measure") {
    for (const auto& c : contenders)
      if (c.name == argv[2]) {
        auto work = c.prepare();
        std::printf("%.9g\n", seconds_per_run(work, budget, min_runs));
        std::exit(0);
      }
    std::exit(2);
  }
  std::map<std::string, std::vector<double>> figures;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      std::size_t i = round % 2 ? contenders.size() - 1 - k : k;
      figures[std::string(contenders[i].name)].push_back(measure_in_child(contenders[i].name));
    }
  }
  std::map<std::string, double> medians;
  for (auto& [name, all] : figures) {
    std::sort(all.begin(), all.end());
    medians[name] = all.size() % 2 ? all[all.size() / 2] : (all[all.size() / 2 - 1] + all[all.size() / 2]) / 2;
  }
  return medians;
}

}  // namespace fernwick_bench
