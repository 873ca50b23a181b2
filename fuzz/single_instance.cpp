// The single-instance line: what a client sends is read over a real socket
// pair and judged. The line read is the bytes up to and including the first
// line feed (or all of them when the client closes first), never more than
// 8 KiB; only "show" with white space around it counts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "single_instance_line.h"
#include "text.h"

namespace {

namespace fw = fernwick_desktop;
namespace si = fw::single_instance;

// "show" with nothing but Unicode white space around it.
bool only_show(std::string_view line) {
  auto at = line.find("show");
  if (at == std::string_view::npos || !fw::text::is_utf8(line)) return false;
  for (std::string_view part : {line.substr(0, at), line.substr(at + 4)})
    for (std::size_t i = 0; i < part.size();)
      if (!fw::text::is_white_space(fw::text::next_char(part, i))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sent(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(si::is_show_line(sent) == only_show(sent));

  // The socket buffer holds the whole message, so the writer never blocks.
  if (size > 64 * 1024) return 0;
  int fd[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0);
  FUZZ_CHECK(::write(fd[1], data, size) == static_cast<ssize_t>(size));
  ::close(fd[1]);
  auto line = si::read_client_line(fd[0], 5000);
  ::close(fd[0]);

  auto feed = sent.find('\n');
  std::string_view expected = sent.substr(0, feed == std::string_view::npos ? size : feed + 1);
  if (expected.size() > si::kMaxLine) {
    FUZZ_CHECK(!line);
  } else {
    FUZZ_CHECK(line && *line == expected);
  }
  return 0;
}
