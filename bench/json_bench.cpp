// Reading an object costs about what reading its keys as an array of strings
// costs: a key is checked against the earlier ones without comparing it with
// each of them. A 16 MiB object of unique keys is read as a generic value and
// as a record that knows none of its keys; the reference is an array of the
// same strings, read as a generic value. Run: build/bench/json_bench [rounds]
#include <cstdio>

#include <fmt/format.h>

#include "fresh_process.h"
#include "json.h"

namespace {

using namespace fernwick_desktop;

constexpr std::size_t kObjectBytes = std::size_t{16} << 20;

// One distinct key per member, long enough that each is a heap string.
std::string key(std::size_t i) { return fmt::format("\"identity-key-{:010}\"", i); }

std::size_t member_count() {
  static const std::size_t n = kObjectBytes / (key(0).size() + 3);  // "key":0 and a comma
  return n;
}

std::string object_text() {
  std::string text = "{";
  for (std::size_t i = 0; i < member_count(); ++i) {
    if (i) text += ',';
    text += key(i);
    text += ":0";
  }
  text += '}';
  return text;
}

std::string array_text() {
  std::string text = "[";
  for (std::size_t i = 0; i < member_count(); ++i) {
    if (i) text += ',';
    text += key(i);
  }
  text += ']';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const fernwick_bench::Contender contenders[] = {
      {"object", [] {
         return std::function<void()>([text = object_text()] {
           if (!json::parse(text)) std::abort();
         });
       }},
      {"record", [] {
         return std::function<void()>([text = object_text()] {
           static const json::Shape shape{"Nothing", {}, 0};
           auto r = json::parse_record(text, [](json::Reader& reader) {
             return reader.read_struct(shape, [](json::Reader&, std::size_t) -> json::Result<void> { return {}; });
           });
           if (!r) std::abort();
         });
       }},
      {"array", [] {
         return std::function<void()>([text = array_text()] {
           if (!json::parse(text)) std::abort();
         });
       }},
  };
  const int rounds = fernwick_bench::rounds_from(argc, argv, 3);
  auto t = fernwick_bench::run(argc, argv, contenders, rounds, 1000ms, 3);
  std::printf(
      "%zu unique keys (object %zu bytes, array %zu bytes), each figure the median of %d fresh processes:\n"
      "  object as a value  %8.1f ms  (%.2fx the array)\n"
      "  object as a record %8.1f ms  (%.2fx the array)\n"
      "  array of the keys  %8.1f ms\n",
      member_count(), object_text().size(), array_text().size(), rounds, t["object"] * 1e3,
      t["object"] / t["array"], t["record"] * 1e3, t["record"] / t["array"], t["array"] * 1e3);
  return 0;
}
