// Reading the daemon's listen address. The first byte picks: the rest is the
// text of the daemon's config.json, or a listen address itself. Whatever the
// file says, the base URL that comes out is one the URL parser takes, an
// http URL with a host; a problem never gives anything but the default base;
// and error texts carry the address only as a quoted literal.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "lib.h"
#include "text.h"
#include "weburl.h"

namespace {

namespace fw = fernwick_desktop;
namespace lib = fw::lib;

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

void check_address(std::string_view listen) {
  auto url = lib::listen_address_url(listen);
  if (!url) {
    FUZZ_CHECK(!has_control(url.error()));
    FUZZ_CHECK(url.error().starts_with("listen address \""));
    FUZZ_CHECK(listen.find(':') != std::string_view::npos || url.error().ends_with(" has no port"));
  } else {
    FUZZ_CHECK(url->starts_with("http://"));
    // The port is what the address gave, written plainly.
    std::string_view port = listen.substr(listen.rfind(':') + 1);
    if (port.starts_with('+')) port.remove_prefix(1);
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    FUZZ_CHECK(url->ends_with(":" + std::string(port)));
  }

  std::optional<std::string> problem;
  std::string base = lib::base_from_listen(listen, problem);
  auto parsed = fw::weburl::parse(base);
  FUZZ_CHECK(parsed && parsed->scheme == "http" && parsed->has_host() && !parsed->host.empty());
  if (problem) {
    FUZZ_CHECK(base == lib::kDefaultBase);
  } else {
    FUZZ_CHECK(url && base == *url);
  }
}

void check_config(std::string_view text) {
  std::optional<std::string> problem;
  std::string listen = lib::listen_from_config("/home/u/.fernwick/config.json", text, problem);
  if (problem) {
    FUZZ_CHECK(listen == lib::kDefaultListen);
    FUZZ_CHECK(problem->starts_with("parse /home/u/.fernwick/config.json: ") ||
               problem->starts_with("/home/u/.fernwick/config.json: listen must be a string, got "));
  }
  FUZZ_CHECK(!listen.empty());
  check_address(listen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() % 2 == 0) {
    check_config(in.rest);
  } else if (fw::text::is_utf8(in.rest)) {  // a listen address is a JSON string: always UTF-8
    check_address(in.rest);
  }
  return 0;
}
