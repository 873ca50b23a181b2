/*
 * Reads a client's single line from a descriptor under one overall deadline and decides whether it
 * is the show request. read_client_line gathers bytes until a line feed or end of stream, and
 * is_show_line then judges the line it returned.
 */
#include "single_instance_line.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "text.h"

namespace fernwick_desktop::single_instance {

// Trimming removes the trailing line feed that read_client_line keeps, because a line feed counts
// as white space.
bool is_show_line(std::string_view line) { return text::is_utf8(line) && text::trim(line) == "show"; }

std::optional<std::string> read_client_line(int fd, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  // One deadline covers every poll and read, so a client that sends bytes slowly cannot stretch
  // the total wait.
  auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string line;
  char buf[kMaxLine];
  for (;;) {
    // Rounds up, so 0.3 ms left still polls for 1 ms instead of ending early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of stream returns what was gathered so far, which may be empty.
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    auto feed = chunk.find('\n');
    // Keeps bytes up to and including the line feed; anything after it in the same chunk is
    // dropped.
    line.append(chunk.substr(0, feed == std::string_view::npos ? chunk.size() : feed + 1));
    if (line.size() > kMaxLine) return std::nullopt;
    if (feed != std::string_view::npos) return line;
  }
}

}  // namespace fernwick_desktop::single_instance
