// The settings reader (settings.json). Whatever reads as settings writes back
// as a file that reads as the same settings, in the one pretty form; a file
// that does not read fails with a position inside the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "paths.h"

namespace {

namespace paths = fernwick_desktop::paths;

void check_position(std::string_view text, std::size_t line, std::size_t column) {
  FUZZ_CHECK(line >= 1);
  std::size_t at = 1, start = 0;
  for (std::size_t i = 0; i < text.size() && at < line; ++i)
    if (text[i] == '\n') {
      ++at;
      start = i + 1;
    }
  FUZZ_CHECK(at == line);
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  FUZZ_CHECK(column <= end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto prefs = paths::parse_prefs(text);
  if (!prefs) {
    check_position(text, prefs.error().line, prefs.error().column);
    return 0;
  }
  std::string written = paths::encode_prefs(*prefs);
  FUZZ_CHECK(written.starts_with("{\n  \"notifications\": ") && written.ends_with("\n}"));
  auto back = paths::parse_prefs(written);
  FUZZ_CHECK(back && *back == *prefs);
  FUZZ_CHECK(paths::encode_prefs(*back) == written);
  return 0;
}
