// Whole-file reads with the errno kept, so callers can tell "missing" from
// "unreadable" and word each the way their messages need.
#pragma once

#include <expected>
#include <string>

namespace fernwick_desktop::fileio {

struct ReadError {
  int err = 0;       // errno, or 0 for "not valid UTF-8"
  std::string text;  // the system's description
};

// Reads the whole file (following symbolic links).
std::expected<std::string, ReadError> read_bytes(const std::string& path);
// Reads the whole file and requires valid UTF-8.
std::expected<std::string, ReadError> read_text(const std::string& path);

}  // namespace fernwick_desktop::fileio
