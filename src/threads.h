// Starting the windowed program's threads: short unnamed workers and the
// named long-lived ones.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace fernwick_desktop::threads {

// A detached worker. When the system cannot start it, the calling thread
// ends with "failed to spawn thread" (the whole program, on the main thread).
void spawn_detached(std::function<void()> body);

// A detached thread carrying `name` (the kernel keeps its first 15 bytes);
// the error is the system's text.
std::expected<void, std::string> spawn_named(std::string_view name, std::function<void()> body);

// A detached worker whose caller deals with a thread that cannot be started;
// the error is the system's text.
std::expected<void, std::string> try_spawn_detached(std::function<void()> body);

// Ends the calling thread with `message`; on the main thread, the program.
[[noreturn]] void end_calling_thread(std::string_view message);

}  // namespace fernwick_desktop::threads
