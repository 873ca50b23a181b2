// The built windowed program started as a user would: its own process with
// a controlled environment, standard error kept in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fernwick_desktop::testing {

class Launch {
 public:
  // Starts FERNWICK_BINARY (or `program`) with `args` and exactly `env` (and,
  // in sanitized builds, the test's sanitizer settings, leak detection off);
  // standard input and output are /dev/null, standard error goes to
  // `err_path`. A sanitizer report there fails the test once the program has
  // ended.
  Launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::string err_path,
         const std::string& program = FERNWICK_BINARY);
  ~Launch();  // kills it when it still runs
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // The exit status (128 + signal when killed) once it ends within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  void check_sanitizer_report();

  pid_t pid_ = -1;
  bool exited_ = false;
  bool checked_ = false;
  std::string err_path_;
};

// The windowed program's environment for a private HOME: HOME, a PATH that
// looks in {home}/bin first, XDG_RUNTIME_DIR={home}/run (made here, 0700),
// web data and cache under HOME, and the display, session bus and WebKit
// settings of the test's own environment.
std::map<std::string, std::string> desktop_env(const std::string& home);

}  // namespace fernwick_desktop::testing
