/*
 * Keeps one app per user and runtime directory. At startup, settle checks that XDG_RUNTIME_DIR is
 * a directory owned by this user with no group or other permission bits. It then connects to the
 * socket there. A same-user instance that answers is left alone on a background launch or sent
 * "show\n" otherwise, and this process is told to end. Without one, this process takes over the
 * path with a fresh listener. serve_single_instance accepts on it forever and shows the main
 * window for each "show" line from this user.
 */
#include "app/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/window.h"
#include "fileio.h"
#include "stderr_line.h"

namespace fernwick_desktop::single_instance {
namespace {

constexpr int kClientTimeoutMs = 2000;

std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length must leave room for the terminating NUL copied next.
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// SOCK_CLOEXEC keeps the socket out of programs this process executes.
int unix_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// True when an instance answered at `path`; `fd` is then the connection.
bool connect_to(const std::string& path, int& fd) {
  auto address = socket_address(path);
  if (!address) return false;
  fd = unix_socket();
  if (fd < 0) return false;
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  while (rc != 0 && errno == EINTR);
  // On failure, such as no listener at a stale path, the socket is closed and fd set back to -1.
  if (rc == 0) return true;
  ::close(fd);
  fd = -1;
  return false;
}

// Another user who can write to the directory could listen in our place and
// swallow "show", or learn of every launch; such a directory is not used.
std::optional<std::string> runtime_dir_problem(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fmt::format("XDG_RUNTIME_DIR {}: {}", dir, fileio::os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fmt::format("XDG_RUNTIME_DIR {} is not a directory", dir);
  // Mode 0700 passes; 0750 fails, since any group or other bit under 077 counts.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fmt::format("XDG_RUNTIME_DIR {} is not private to this user", dir);
  return std::nullopt;
}

std::expected<int, std::string> listen_on(const std::string& path) {
  // A leftover socket file would make bind fail; a missing one is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("remove {}: {}", path, fileio::os_error(errno)));
  auto fail = [&](int fd, int err) -> std::expected<int, std::string> {
    if (fd >= 0) ::close(fd);
    return std::unexpected(fmt::format("listen on {}: {}", path, fileio::os_error(err)));
  };
  auto address = socket_address(path);
  if (!address) return fail(-1, ENAMETOOLONG);
  int fd = unix_socket();
  if (fd < 0) return fail(-1, errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return fail(fd, errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail(fd, errno);
  return fd;
}

}  // namespace

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  // The returned size is checked too, so a short credential struct is never read as a match.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred &&
         cred.uid == ::geteuid();
}

Settled settle(const paths::Env& env, bool background) {
  std::string problem;
  if (!env.xdg_runtime_dir) {
    problem = "XDG_RUNTIME_DIR is not set";
  } else if (auto unsafe = runtime_dir_problem(*env.xdg_runtime_dir)) {
    problem = *unsafe;
  } else {
    std::string path = paths::join(*env.xdg_runtime_dir, kSocketName);
    int fd = -1;
    // A listener of another user is no instance of ours: take the path over.
    if (connect_to(path, fd) && !peer_is_this_user(fd)) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0) {
      // A background launch only confirms another instance exists; it does not bring that window
      // forward.
      if (background) {
        ::close(fd);
        return {true, std::nullopt};
      }
      auto written = fileio::write_all(fd, "show\n");
      ::close(fd);
      if (written) return {true, std::nullopt};
      // A failed write leaves this process running without a listener instead of taking over the
      // path.
      problem = fmt::format("ask the running app to show itself: {}", written.error());
    } else {
      auto listening = listen_on(path);
      if (listening) return {false, *listening};
      problem = listening.error();
    }
  }
  print_diagnostic(fmt::format("{}; a second launch opens a second app", problem));
  return {false, std::nullopt};
}

void serve_single_instance(shell::AppHandle app, int listener) {
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A persistent failure (out of descriptors) must not spin a core.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!peer_is_this_user(client)) {
      ::close(client);
      continue;
    }
    // At most one line, within kClientTimeoutMs (2 s); the client is closed whatever it sent.
    auto line = read_client_line(client, kClientTimeoutMs);
    ::close(client);
    if (!line || !is_show_line(*line)) continue;
    // The next connection is accepted only after this call returns.
    auto shown = shell::run_on_main_and_wait(app, [](const shell::AppHandle& app) -> shell::Outcome {
      return window::show_main_window(app, std::nullopt);
    });
    if (!shown) print_diagnostic(fmt::format("show the window: {}", shown.error()));
  }
}

}  // namespace fernwick_desktop::single_instance
