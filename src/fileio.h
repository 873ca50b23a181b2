// File plumbing every module shares: an owning descriptor, whole-file and
// whole-descriptor reads with the errno kept (so callers can tell "missing"
// from "unreadable" and word each the way their messages need), random bytes,
// directory creation, complete writes, and how paths and system errors are
// shown in messages.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace fernwick_desktop::fileio {

// A path as shown in messages: bytes that are not UTF-8 become U+FFFD.
std::string display(std::string_view path);
// strerror text for an errno value, as shown after "{step} {path}: ".
std::string os_error(int err);

// Owns one file descriptor and closes it when dropped; moves, never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct ReadError {
  int err = 0;       // errno; EFBIG past the cap; 0 for "not valid UTF-8"
  std::string text;  // the system's description
};

inline constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// Reads `fd` to its end, retrying interrupted reads. More than `cap` bytes
// stop the read with EFBIG, "the file is too large".
std::expected<std::string, ReadError> read_all(int fd, std::size_t cap = kNoCap);

// Reads the whole file (following symbolic links).
std::expected<std::string, ReadError> read_bytes(const std::string& path);
// Reads the whole file and requires valid UTF-8.
std::expected<std::string, ReadError> read_text(const std::string& path);

// Fills `out` from /dev/urandom; an end of file before it is full is
// "failed to fill whole buffer". The error is the system's text.
std::expected<void, std::string> random_bytes(std::span<unsigned char> out);

// mkdir -p: directories it creates get `mode` (less the umask); existing ones
// keep theirs. Failure: "create {dir}: {err}".
std::expected<void, std::string> create_dirs(const std::string& dir, unsigned mode);

// Writes every byte to `fd`, retrying interrupted and partial writes; answers
// the system's error text, or "failed to write whole buffer".
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Removes the directory `dir` and everything under it when it is the
// user's own directory (a symbolic link in its place, or another user's
// directory, is left alone, and nothing is followed out of it). A missing
// directory is no error.
std::expected<void, std::string> remove_own_tree(const std::string& dir);

}  // namespace fernwick_desktop::fileio
