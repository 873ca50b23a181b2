// Short worker threads: unnamed, detached, with the default stack.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace fernwick_desktop::app {

// Starts `body` on a new detached thread. The error is the system's reason
// when the thread cannot be created; `body` has not run then.
std::expected<void, std::string> spawn_detached(std::function<void()> body);

}  // namespace fernwick_desktop::app
