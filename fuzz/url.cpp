// The URL parser. The first byte picks: parse the rest alone, or read a base
// URL up to the first line feed and parse what follows against it. Every URL
// that parses writes out as text that parses back to the same text (the URL
// Standard's serialise-and-reparse idempotence), stays bounded in size, and
// has an origin that compares consistently.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "weburl.h"

namespace {

namespace weburl = fernwick_desktop::weburl;

void check_url(const weburl::Url& url, std::size_t input_size) {
  std::string href = url.serialize();
  // Percent-encoding a byte that is not UTF-8 (as U+FFFD) is the largest growth.
  FUZZ_CHECK(href.size() <= 9 * input_size + 64);
  auto again = weburl::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->serialize() == href);
  FUZZ_CHECK(again->scheme == url.scheme && again->host == url.host && again->port == url.port &&
             again->path == url.path && again->query == url.query && again->fragment == url.fragment &&
             again->opaque_path == url.opaque_path);

  std::string origin = url.origin();
  FUZZ_CHECK(again->origin() == origin);
  bool tuple = url.has_tuple_origin();
  FUZZ_CHECK(weburl::same_origin(url, url) == tuple);
  FUZZ_CHECK(weburl::same_origin(url, *again) == tuple);
  FUZZ_CHECK(weburl::same_origin(href, href) == tuple);
  if (tuple) {
    // A blob: URL takes its inner URL's origin; every other one its own host.
    FUZZ_CHECK(url.scheme == "blob" || (url.has_host() && !url.host.empty()));
    auto o = weburl::parse(origin);
    FUZZ_CHECK(o && o->origin() == origin && weburl::same_origin(*o, url));
  } else {
    FUZZ_CHECK(origin == "null");
  }
  if (url.port) FUZZ_CHECK(url.port != weburl::default_port(url.scheme));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() % 2 == 0) {
    if (auto url = weburl::parse(in.rest)) check_url(*url, size);
    return 0;
  }
  auto base = weburl::parse(in.until('\n'));
  if (!base) return 0;
  check_url(*base, size);
  if (auto url = weburl::parse_with_base(in.rest, *base)) {
    check_url(*url, size);
    // A URL read relative to a base that reads as an absolute one reads the same alone.
    FUZZ_CHECK(weburl::parse_with_base(url->serialize(), *base)->serialize() == url->serialize());
  }
  // The two orders of the origin test agree.
  if (auto other = weburl::parse(in.rest)) FUZZ_CHECK(weburl::same_origin(*base, *other) == weburl::same_origin(*other, *base));
  return 0;
}
