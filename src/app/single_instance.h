// One windowed instance per runtime directory: a later launch asks the
// running one to show its window over a Unix socket and ends.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "paths.h"
#include "shell/shell.h"

namespace fernwick_desktop::single_instance {

inline constexpr std::string_view kSocketName = "fernwick-desktop.sock";
inline constexpr std::size_t kMaxLine = 8192;

// What settling single instance came to.
struct Settled {
  bool handed_over = false;      // another instance runs (and was asked to show itself): end here
  std::optional<int> listening;  // the socket to serve, when this process listens
};

// Connects to a running instance or takes over the socket path. Problems are
// printed and leave this process running without a listener.
Settled settle(const paths::Env& env, bool background);

// The one message: valid UTF-8 that is "show" once surrounding white space
// is removed.
bool is_show_line(std::string_view line);

// Reads a client's line: up to a line feed or the end of the stream, at most
// kMaxLine bytes, within `timeout_ms` in all. Nothing when the client is
// silent, too long or fails.
std::optional<std::string> read_client_line(int fd, int timeout_ms);

// Body of the "fernwick-single" thread; owns the listening socket.
[[noreturn]] void serve_single_instance(shell::AppHandle app, int listener);

}  // namespace fernwick_desktop::single_instance
