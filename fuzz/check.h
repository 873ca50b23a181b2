// A property every fuzzer states: when it does not hold, say which and stop,
// so libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace fuzz {

// The input as text, and a cursor that hands out parts of it.
struct Input {
  std::string_view rest;
  Input(const unsigned char* data, std::size_t size) : rest(reinterpret_cast<const char*>(data), size) {}
  // One byte (0 when nothing is left).
  unsigned char byte() {
    if (rest.empty()) return 0;
    unsigned char b = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  // Up to the next `sep` (which is consumed), or everything left.
  std::string_view until(char sep) {
    auto at = rest.find(sep);
    std::string_view part = rest.substr(0, at);
    rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
    return part;
  }
};

}  // namespace fuzz
