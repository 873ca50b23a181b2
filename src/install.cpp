/*
 * Installs or updates the daemon. An apt update becomes one pkexec sh -c script; otherwise the
 * installer script is fetched by download_installer over https only and validated as UTF-8.
 * run_in_private_dir then makes a fresh 0700 directory, writes a sudo shim into its bin and the
 * script beside it, and runs sh with that bin first on PATH. The directory is removed whatever the
 * outcome. begin_update_install and finish_update_install must bracket install_update, taking and
 * releasing the shared installing flag.
 */
#include "install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon_status.h"
#include "fileio.h"
#include "http.h"
#include "runner.h"
#include "stderr_line.h"
#include "text.h"

namespace fernwick_desktop::install {
namespace {

// Installer scripts are a few hundred KiB at most; anything far larger is not one.
constexpr std::size_t kMaxInstaller = 8 * 1024 * 1024;

// The installer comes only over https, on redirects as well, so a script is
// never taken from the clear; TLS 1.2 or later with the certificate checked.
http::Rules installer_rules(const InstallSettings& settings) {
  return http::Rules{
      .connect_timeout = std::chrono::milliseconds(10000),
      .overall_timeout = std::chrono::milliseconds(60000),
      .max_redirects = 10,
      .protocols = "https",
      .redirect_protocols = "https",
      .min_tls = http::MinTls::V1_2,
      .body_cap = kMaxInstaller,
      .proxy = http::Proxy::FromEnvironment,
      .ca_file = settings.vendor.ca_file,
  };
}

// confstr's count includes the terminating NUL: for "/bin:/usr/bin" n is 14, and resize(n - 1)
// leaves the 13 characters; n == 0 means the system gives no value.
std::string default_system_path() {
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string out(n, '\0');
  ::confstr(_CS_PATH, out.data(), n);
  out.resize(n - 1);
  return out;
}

// Runs the installer in a private directory made for this run and removes the
// directory afterwards, whatever the installer did.
Output run_in_private_dir(const std::string& script, const std::string& install_dir, std::string_view path,
                          bool skip) {
  // The directory is removed even when the installer failed, and the installer's own result is
  // what is answered.
  auto dir = make_private_dir();
  if (!dir) return std::unexpected(dir.error());
  Output out = run_installer(*dir, script, install_dir, path, skip);
  remove_private_dir(*dir);
  return out;
}

}  // namespace

// With no channel fix: "set -e; apt-get update; DEBIAN_FRONTEND=noninteractive apt-get install -y
// --only-upgrade fernwick"; set -e stops at the first failing command.
std::string apt_script(const channel::UpdateMethod& method) {
  std::vector<std::string> commands;
  if (method.channel_fix) commands.push_back(*method.channel_fix);
  commands.emplace_back("apt-get update");
  commands.emplace_back("DEBIAN_FRONTEND=noninteractive apt-get install -y --only-upgrade fernwick");
  return fmt::format("set -e; {}", fmt::join(commands, "; "));
}

std::string sudo_shim(bool skip) {
  // The shim answers "mkdir -p" of a directory that already exists without calling pkexec, so no
  // prompt appears for a no-op.
  std::string shim =
      "#!/bin/sh\n"
      "# Fernwick desktop: install.sh's sudo, through polkit.\n"
      "[ \"$1\" = mkdir ] && [ \"$2\" = -p ] && [ -d \"$3\" ] && exit 0\n";
  // "$*" joins the arguments with spaces, so this matches only when system-setup is neither the
  // first nor the last argument.
  if (skip) shim += "case \"$*\" in *\" system-setup \"*) exit 0 ;; esac\n";
  shim += "exec pkexec \"$@\"\n";
  return shim;
}

std::string installer_path_value(std::string_view dir, std::string_view path) {
  // An empty entry would make the shell search the working directory.
  std::string rest;
  // Example: dir "/tmp/d" and path "/usr/bin::/bin:" give "/tmp/d/bin:/usr/bin:/bin".
  while (true) {
    auto colon = path.find(':');
    auto entry = path.substr(0, colon);
    if (!entry.empty()) {
      if (!rest.empty()) rest += ':';
      rest += entry;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  if (rest.empty()) rest = default_system_path();
  return fmt::format("{}/bin:{}", fileio::display(dir), rest);
}

std::string private_dir_name() {
  // The directory's bin is the first PATH entry of the installer: a ":" would
  // split it and a relative path would follow the working directory, so such
  // a TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string_view given = tmp ? tmp : "";
  std::string base = given.starts_with('/') && given.find(':') == std::string_view::npos ? std::string(given) : "/tmp";
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  unsigned long long ns = 0;
  // A negative clock reading leaves ns at 0; the pid still separates concurrent processes.
  if (ts.tv_sec >= 0)
    ns = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
  return paths::join(base, fmt::format("fernwick-install-{}-{}", ::getpid(), ns));
}

std::expected<std::string, std::string> make_private_dir() {
  std::string dir = private_dir_name();
  // mkdir fails on an existing path, so a name that is already taken is an error rather than a
  // directory someone else made being reused.
  if (::mkdir(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("create {}: {}", fileio::display(dir), fileio::os_error(errno)));
  return dir;
}

void remove_private_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) print_diagnostic(fmt::format("remove {}: {}", fileio::display(dir), fileio::os_error(ec.value())));
}

std::expected<std::string, std::string> write_file_with_mode(std::string_view dir, std::string_view name,
                                                             std::string_view bytes, unsigned mode) {
  std::string path = paths::join(dir, name);
  // Created with 0666 under the umask; the fchmod below then sets the exact mode whatever the
  // umask was.
  fileio::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(fmt::format("write {}: {}", fileio::display(path), fileio::os_error(errno)));
  if (auto written = fileio::write_all(fd.get(), bytes); !written)
    return std::unexpected(fmt::format("write {}: {}", fileio::display(path), written.error()));
  int rc;
  do {
    // Retried only while interrupted by a signal; any other error is reported.
    rc = ::fchmod(fd.get(), static_cast<mode_t>(mode));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(fmt::format("chmod {}: {}", fileio::display(path), fileio::os_error(errno)));
  return path;
}

Output download_installer(const InstallSettings& settings) {
  const std::string& url = settings.vendor.installer_url;
  // Messages read "download the installer from {url}: …" or "read the installer from {url}: …".
  auto fail = [&](std::string_view step, const std::string& error) {
    return std::unexpected(fmt::format("{} the installer from {}: {}", step, url, error));
  };
  auto answer = http::perform(installer_rules(settings), http::Request{http::Method::Get, url});
  if (!answer) {
    const auto& failure = answer.error();
    std::string from = failure.redirects > 0 ? fmt::format(" (redirected from {})", url) : "";
    return fail("download", fmt::format("{}: {}{}", failure.url, failure.cause, from));
  }
  std::string from = answer->redirects > 0 ? fmt::format(" (redirected from {})", url) : "";
  // A body cut short is a failed download; one over the cap a failed read.
  if (answer->body_error && !answer->too_large)
    return fail("download", fmt::format("{}: {}{}", answer->url, *answer->body_error, from));
  if (answer->status >= 400)
    return fail("download", fmt::format("{}: status code {}{}", answer->url, answer->status, from));
  if (answer->body_error) return fail("read", *answer->body_error);
  if (!text::is_utf8(answer->body)) return fail("read", "the answer is not valid UTF-8");
  return std::move(answer->body);
}

Output run_installer(const std::string& dir, std::string_view script, const std::string& install_dir,
                     std::string_view path, bool skip) {
  if (auto made = fileio::create_dirs(paths::join(dir, "bin"), 0777); !made) return std::unexpected(made.error());
  if (auto shim = write_file_with_mode(dir, "bin/sudo", sudo_shim(skip), 0755); !shim)
    return std::unexpected(shim.error());
  // Not executable: the script is run as an argument to sh, while bin/sudo needs 0755 to be found
  // on PATH.
  if (auto file = write_file_with_mode(dir, "install.sh", script, 0644); !file) return std::unexpected(file.error());
  // env sets both variables for the installer alone; FERNWICK_INSTALL_DIR tells it where to put
  // the program.
  return runner::run_program("env", {
                                        "PATH=" + installer_path_value(dir, path),
                                        "FERNWICK_INSTALL_DIR=" + fileio::display(install_dir),
                                        "sh",
                                        fileio::display(paths::join(dir, "install.sh")),
                                    });
}

Output install_update(const paths::Env& env, const channel::UpdateMethod& method, const InstallSettings& settings) {
  if (method.kind == channel::UpdateMethod::Kind::Apt)
    return runner::run_program("pkexec", {"sh", "-c", apt_script(method)});

  auto program = daemon_status::find_daemon_program(env);
  if (!program) return std::unexpected(std::string("fernwick is not installed"));
  // The update reinstalls into the directory of the program found now; an empty parent means there
  // is nowhere to install.
  std::string install_dir = paths::parent_dir(*program);
  if (install_dir.empty()) return std::unexpected(std::string("fernwick has no directory"));
  auto script = download_installer(settings);
  if (!script) return script;
  // skip is true, so an update leaves out the system-setup step; with no PATH in env the system
  // default is used.
  return run_in_private_dir(*script, install_dir, env.path.value_or(""), true);
}

Output install_fernwick(const paths::Env& env, const InstallSettings& settings) {
  if (!env.home) return std::unexpected(std::string("HOME is not set"));
  auto script = download_installer(settings);
  if (!script) return script;
  return run_in_private_dir(*script, paths::join(*env.home, ".local/bin"), env.path.value_or(""), false);
}

std::expected<channel::UpdateMethod, std::string> begin_update_install(shared::Shared& shared) {
  channel::UpdateMethod method;
  {
    auto offer = shared.update.lock();
    // The lock is released at the end of this block, before the flag is taken.
    if (!offer->has_value()) return std::unexpected(std::string("Fernwick is up to date."));
    method = (*offer)->method;
  }
  // exchange answers the previous value, so only the first caller of two racing ones sees false
  // and proceeds.
  if (shared.installing.exchange(true)) return std::unexpected(std::string("An update is already being installed."));
  return method;
}

std::expected<void, std::string> finish_update_install(shared::Shared& shared, const Output& result) {
  // Cleared on both outcomes so a failed install does not block the next one.
  shared.installing.store(false);
  if (result) {
    *shared.update.lock() = std::nullopt;
    return {};
  }
  shared::post_notice(shared, "Update failed", result.error());
  return std::unexpected(result.error());
}

}  // namespace fernwick_desktop::install
