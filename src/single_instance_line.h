// The single-instance protocol's line: how a client's line is read and what
// it means. Kept in the core, free of the shell, so it is tested and fuzzed
// without a display.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fernwick_desktop::single_instance {

inline constexpr std::size_t kMaxLine = 8192;

// The one message: valid UTF-8 that is "show" once surrounding white space
// is removed.
bool is_show_line(std::string_view line);

// Reads a client's line: up to a line feed or the end of the stream, at most
// kMaxLine bytes, within `timeout_ms` in all. Nothing when the client is
// silent, too long or fails.
std::optional<std::string> read_client_line(int fd, int timeout_ms);

}  // namespace fernwick_desktop::single_instance
