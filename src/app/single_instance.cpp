#include "app/single_instance.h"

#include <sys/socket.h>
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
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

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
  if (rc == 0) return true;
  ::close(fd);
  fd = -1;
  return false;
}

std::expected<int, std::string> listen_on(const std::string& path) {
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

Settled settle(const paths::Env& env, bool background) {
  std::string problem;
  if (!env.xdg_runtime_dir) {
    problem = "XDG_RUNTIME_DIR is not set";
  } else {
    std::string path = paths::join(*env.xdg_runtime_dir, kSocketName);
    int fd = -1;
    if (connect_to(path, fd)) {
      if (background) {
        ::close(fd);
        return {true, std::nullopt};
      }
      auto written = fileio::write_all(fd, "show\n");
      ::close(fd);
      if (written) return {true, std::nullopt};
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
    auto line = read_client_line(client, kClientTimeoutMs);
    ::close(client);
    if (!line || !is_show_line(*line)) continue;
    auto shown = shell::run_on_main_and_wait(app, [](const shell::AppHandle& app) -> shell::Outcome {
      return window::show_main_window(app, std::nullopt);
    });
    if (!shown) print_diagnostic(fmt::format("show the window: {}", shown.error()));
  }
}

}  // namespace fernwick_desktop::single_instance
