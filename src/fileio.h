// Whole-file reads with the errno kept, so callers can tell "missing" from
// "unreadable" and word each the way their messages need.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace fernwick_desktop::fileio {

struct ReadError {
  int err = 0;       // errno, or 0 for "not valid UTF-8"
  std::string text;  // the system's description
};

// Reads the whole file (following symbolic links).
std::expected<std::string, ReadError> read_bytes(const std::string& path);
// Reads the whole file and requires valid UTF-8.
std::expected<std::string, ReadError> read_text(const std::string& path);

// mkdir -p: directories it creates get `mode` (less the umask); existing ones
// keep theirs. Failure: "create {dir}: {err}".
std::expected<void, std::string> create_dirs(const std::string& dir, unsigned mode);

// Writes every byte to `fd`, retrying interrupted and partial writes; answers
// the system's error text, or "failed to write whole buffer".
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

}  // namespace fernwick_desktop::fileio
