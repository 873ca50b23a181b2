// One windowed instance per runtime directory: a later launch asks the
// running one to show its window over a Unix socket and ends.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "paths.h"
#include "shell/shell.h"
#include "single_instance_line.h"

namespace fernwick_desktop::single_instance {

inline constexpr std::string_view kSocketName = "fernwick-desktop.sock";

// What settling single instance came to.
struct Settled {
  bool handed_over = false;      // another instance runs (and was asked to show itself): end here
  std::optional<int> listening;  // the socket to serve, when this process listens
};

// True when the process at the other end of a connected Unix socket runs as
// this user; peers of other users are neither served nor handed over to.
bool peer_is_this_user(int fd);

// Connects to a running instance or takes over the socket path. Problems are
// printed and leave this process running without a listener; a runtime
// directory that is not this user's own and closed to others counts as none.
Settled settle(const paths::Env& env, bool background);

// Body of the "fernwick-single" thread; owns the listening socket.
[[noreturn]] void serve_single_instance(shell::AppHandle app, int listener);

}  // namespace fernwick_desktop::single_instance
