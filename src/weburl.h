// The subset of the WHATWG URL Standard this program relies on: special-scheme
// host parsing (IDNA, IPv4, IPv6), default-port dropping, empty versus absent
// query and fragment, opaque origins, and origin comparison.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fernwick_desktop::weburl {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;                  // lower case, no ':'
  std::string username;                // percent-encoded as serialised
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;                    // serialised: "example.com", "10.0.0.1", "[::1]"; empty when none
  std::optional<std::uint16_t> port;   // absent when not given or equal to the scheme's default
  std::string path;                    // serialised path ("/" for special schemes) or the opaque path
  bool opaque_path = false;            // "cannot be a base" (mailto:, about:blank, data:)
  std::optional<std::string> query;    // without '?'; present-but-empty is ""
  std::optional<std::string> fragment; // without '#'

  bool is_special() const;
  bool has_host() const { return host_kind != HostKind::None; }
  std::optional<std::uint16_t> port_or_known_default() const;
  // Full serialisation (href).
  std::string serialize() const;
  // True for http, https, ws, wss and ftp, and for blob: URLs made from an
  // http(s) URL (their origin is the inner URL's): the URLs whose origin is a tuple.
  bool has_tuple_origin() const;
  // ASCII serialisation of the origin: scheme "://" host [":" port]; "null" when opaque.
  std::string origin() const;
};

// Default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. Errors use the classic short descriptions:
// "relative URL without a base", "empty host", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid international domain name", and for a relative reference against a
// base with an opaque path, "relative URL with a cannot-be-a-base base".
std::expected<Url, std::string> parse(std::string_view input);
// Parses `input` against `base` (for links relative to a page).
std::expected<Url, std::string> parse_with_base(std::string_view input, const Url& base);

// Sets or clears the port (a port equal to the default is dropped). Fails
// when the URL cannot take a port (no host, empty host, opaque path, "file").
bool set_port(Url& url, std::optional<std::uint16_t> port);

// The URL Standard's same-origin test; opaque origins equal nothing.
bool same_origin(const Url& a, const Url& b);
bool same_origin(std::string_view a, std::string_view b);

}  // namespace fernwick_desktop::weburl
