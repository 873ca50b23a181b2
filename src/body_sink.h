// A libcurl write callback that collects an answer up to a size limit; a
// larger answer stops the transfer instead of filling memory.
#pragma once

#include <cstddef>
#include <string>

namespace fernwick_desktop {

struct BodySink {
  std::size_t limit;
  std::string body{};
  bool too_large = false;

  // For CURLOPT_WRITEFUNCTION with the sink as CURLOPT_WRITEDATA.
  static std::size_t write(char* data, std::size_t size, std::size_t n, void* sink) {
    auto* self = static_cast<BodySink*>(sink);
    if (self->body.size() + size * n > self->limit) {
      self->too_large = true;
      return 0;
    }
    self->body.append(data, size * n);
    return size * n;
  }
};

}  // namespace fernwick_desktop
