// Reading an object costs about what reading its keys as an array of strings
// costs, at any size: a key is checked against the earlier ones without
// comparing it with each of them. Objects of unique keys of 4 and 16 MiB are
// read as a generic value and as a record that knows none of its keys; the
// reference is an array of the same strings, read as a generic value. The
// growth from 4 to 16 MiB shows whether the check stays linear: about 4x,
// where a check against each earlier key would grow 16x; the array's growth
// is printed beside it. Run: build/bench/json_bench [rounds]
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fresh_process.h"
#include "json.h"

namespace {

using namespace fernwick_desktop;

constexpr std::size_t kSmallBytes = std::size_t{4} << 20;
constexpr std::size_t kLargeBytes = std::size_t{16} << 20;

// One distinct key per member, long enough that each is a heap string.
std::string key(std::size_t i) { return fmt::format("\"identity-key-{:010}\"", i); }

std::size_t member_count(std::size_t object_bytes) {
  return object_bytes / (key(0).size() + 3);  // "key":0 and a comma
}

std::string object_text(std::size_t object_bytes) {
  std::string text = "{";
  for (std::size_t i = 0; i < member_count(object_bytes); ++i) {
    if (i) text += ',';
    text += key(i);
    text += ":0";
  }
  text += '}';
  return text;
}

std::string array_text(std::size_t object_bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < member_count(object_bytes); ++i) {
    if (i) text += ',';
    text += key(i);
  }
  text += ']';
  return text;
}

std::function<void()> read_object(std::size_t bytes) {
  return [text = object_text(bytes)] {
    if (!json::parse(text)) std::abort();
  };
}

std::function<void()> read_record(std::size_t bytes) {
  return [text = object_text(bytes)] {
    static const json::Shape shape{"Nothing", {}, 0};
    auto r = json::parse_record(text, [](json::Reader& reader) {
      return reader.read_struct(shape, [](json::Reader&, std::size_t) -> json::Result<void> { return {}; });
    });
    if (!r) std::abort();
  };
}

std::function<void()> read_array(std::size_t bytes) {
  return [text = array_text(bytes)] {
    if (!json::parse(text)) std::abort();
  };
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const fernwick_bench::Contender contenders[] = {
      {"object-4", [] { return read_object(kSmallBytes); }},
      {"object-16", [] { return read_object(kLargeBytes); }},
      {"record-4", [] { return read_record(kSmallBytes); }},
      {"record-16", [] { return read_record(kLargeBytes); }},
      {"array-4", [] { return read_array(kSmallBytes); }},
      {"array-16", [] { return read_array(kLargeBytes); }},
  };
  const int rounds = fernwick_bench::rounds_from(argc, argv, 3);
  auto t = fernwick_bench::run(argc, argv, contenders, rounds, 1000ms, 3);
  std::printf(
      "%zu and %zu unique keys (objects of %zu and %zu bytes), each figure the median of %d fresh processes:\n"
      "                            4 MiB       16 MiB  growth  16 MiB against the array\n",
      member_count(kSmallBytes), member_count(kLargeBytes), object_text(kSmallBytes).size(),
      object_text(kLargeBytes).size(), rounds);
  for (auto [label, name] : {std::pair{"object as a value ", "object"}, std::pair{"object as a record", "record"},
                             std::pair{"array of the keys ", "array"}}) {
    double small = t[fmt::format("{}-4", name)], large = t[fmt::format("{}-16", name)];
    std::printf("  %s  %8.1f ms  %8.1f ms  %5.2fx", label, small * 1e3, large * 1e3, large / small);
    if (std::string_view(name) != "array") std::printf("  %.2fx the array's time", large / t["array-16"]);
    std::printf("\n");
  }
  std::printf("  (linear reading grows about 4x; a check against each earlier key would grow 16x)\n");
  return 0;
}
