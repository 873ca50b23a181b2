#include "fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "paths.h"
#include "text.h"

namespace fernwick_desktop::fileio {

std::expected<std::string, ReadError> read_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadError{errno, paths::os_error(errno)});
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{err, paths::os_error(err)});
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::expected<std::string, ReadError> read_text(const std::string& path) {
  auto data = read_bytes(path);
  if (data && !text::is_utf8(*data)) return std::unexpected(ReadError{0, "stream did not contain valid UTF-8"});
  return data;
}

}  // namespace fernwick_desktop::fileio
