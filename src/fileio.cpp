/*
 * Implements the shared file helpers on raw POSIX calls. Reads and writes loop until done and
 * retry EINTR, and their errors keep the errno for callers beside the strerror text. Tree removal
 * opens each directory relative to its parent and never follows a symbolic link; the owner is
 * checked once, on the top directory.
 */
#include "fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <vector>

#include <fmt/format.h>

#include "text.h"

namespace fernwick_desktop::fileio {

std::string display(std::string_view path) { return text::lossy(path); }

std::string os_error(int err) {
  std::array<char, 256> buf{};
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* msg = strerror_r(err, buf.data(), buf.size());
  // A null pointer falls back to the number, e.g. "error 5".
  return msg ? std::string(msg) : fmt::format("error {}", err);
}

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<std::string, ReadError> read_all(int fd, std::size_t cap) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      return std::unexpected(ReadError{err, os_error(err)});
    }
    if (n == 0) return data;
    // Written as a subtraction so data.size() + n cannot overflow when cap is kNoCap. With cap 10,
    // 8 bytes held and 4 just read, 4 > 2 gives EFBIG and the partial data is dropped.
    if (static_cast<std::size_t>(n) > cap - data.size())
      return std::unexpected(ReadError{EFBIG, "the file is too large"});
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<std::string, ReadError> read_bytes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The errno from open is kept, so a missing file reads as ENOENT for callers that fall back on
  // it.
  if (!fd.valid()) return std::unexpected(ReadError{errno, os_error(errno)});
  return read_all(fd.get());
}

std::expected<std::string, ReadError> read_text(const std::string& path) {
  auto data = read_bytes(path);
  // err 0 marks invalid UTF-8, so callers that test for ENOENT treat it as a real failure.
  if (data && !text::is_utf8(*data)) return std::unexpected(ReadError{0, "stream did not contain valid UTF-8"});
  return data;
}

std::expected<void, std::string> random_bytes(std::span<unsigned char> out) {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    // End of file is reported rather than looped on.
    if (n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> create_dirs(const std::string& dir, unsigned mode) {
  auto fail = [&](int err) {
    return std::unexpected(fmt::format("create {}: {}", display(dir), os_error(err)));
  };
  // Calls mkdir on each prefix that ends at a "/" and on the whole path: "a/b/c" gives "a", "a/b",
  // "a/b/c". Starting at 1 skips the empty prefix before a leading "/".
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string partial = dir.substr(0, i);
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return fail(errno);
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno);
  // A plain file in the way also makes mkdir answer EEXIST, so the final stat catches a
  // non-directory and reports it as EEXIST.
  if (!S_ISDIR(st.st_mode)) return fail(EEXIST);
  return {};
}

namespace {

// Deep enough for any tree the web engine writes; a deeper one is not ours.
constexpr int kMaxTreeDepth = 32;

std::expected<void, std::string> empty_dir_at(int dir, const std::string& shown, int depth) {
  if (depth > kMaxTreeDepth) return std::unexpected(fmt::format("remove {}: nested too deep", shown));
  std::vector<std::string> names;
  {
    // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a duplicate
    // is listed and `dir` stays open for the *at calls below.
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!listing) {
      int err = errno;
      if (copy >= 0) ::close(copy);
      return std::unexpected(fmt::format("read {}: {}", shown, os_error(err)));
    }
    while (dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
  }
  // Names are collected and the listing closed first, so nothing is deleted while the directory is
  // being read.
  for (const auto& name : names) {
    std::string path = shown + "/" + name;
    struct stat st{};
    // An entry that vanished or cannot be inspected is skipped. AT_SYMLINK_NOFOLLOW makes a link
    // look like a link, so it is unlinked, not descended into.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes this open fail if the name is a symbolic link by now, ending the removal
      // with that error.
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return std::unexpected(fmt::format("remove {}: {}", path, os_error(errno)));
      if (auto emptied = empty_dir_at(sub.get(), path, depth + 1); !emptied) return emptied;
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      return std::unexpected(fmt::format("remove {}: {}", path, os_error(errno)));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> remove_own_tree(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // ELOOP (a symbolic link, refused by O_NOFOLLOW), ENOTDIR and ENOENT all leave nothing of the
    // user's to remove, so they succeed quietly.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return {};
    return std::unexpected(fmt::format("remove {}: {}", display(dir), os_error(errno)));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("remove {}: {}", display(dir), os_error(errno)));
  // The owner is checked on the opened descriptor, and another user's directory counts as success
  // untouched.
  if (st.st_uid != ::geteuid()) return {};
  if (auto emptied = empty_dir_at(fd.get(), display(dir), 0); !emptied) return emptied;
  // ENOENT from rmdir counts as already done.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("remove {}: {}", display(dir), os_error(errno)));
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    // A zero-byte write would loop forever, so it ends the call.
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace fernwick_desktop::fileio
