/*
 * Runs the update check against the vendor's feeds. feed_rules fixes the HTTP limits, fetch_text
 * does one GET and sorts failures into failed requests and unreadable bodies, parse_latest_json
 * pulls the beta version out of latest.json, and check_for_updates combines the release feed, the
 * optional beta feed and the apt installation state into an offer. Feed addresses come from
 * CheckSettings first, then environment variables, then the vendor's site. Errors leave as texts
 * that name the address that failed.
 */
#include "upgrade.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "daemon_status.h"
#include "fileio.h"
#include "http.h"
#include "stderr_line.h"
#include "text.h"

namespace fernwick_desktop::upgrade {
namespace {

// The vendor's feeds: 5 s to connect, 15 s in all, redirects followed over
// http and https, TLS 1.2 or later as for the installer (whatever the
// system's OpenSSL would allow), the system's proxy settings honoured.
http::Rules feed_rules(const vendor::VendorSettings& vendor) {
  return http::Rules{
      .connect_timeout = std::chrono::milliseconds(5000),
      .overall_timeout = std::chrono::milliseconds(15000),
      .max_redirects = 10,
      .protocols = "http,https",
      .redirect_protocols = "http,https",
      .min_tls = http::MinTls::V1_2,
      // A feed is a version number or a small JSON document; this is far beyond either.
      .body_cap = 1024 * 1024,
      .proxy = http::Proxy::FromEnvironment,
      .ca_file = vendor.ca_file,
  };
}

// An environment variable as the feeds read it: set and valid UTF-8, even when empty.
std::optional<std::string> utf8_env(const char* name) {
  // An unset variable, or one whose bytes are not UTF-8, counts as absent so the default applies;
  // a set but empty one is returned as an empty address.
  const char* v = std::getenv(name);
  if (!v || !text::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string default_update_feed_url(const vendor::VendorSettings& vendor) {
  return fmt::format("https://{}/download/linux/latest.txt", vendor.site);
}

std::string default_beta_feed_url(const vendor::VendorSettings& vendor) {
  return fmt::format("https://{}/download/latest.json", vendor.site);
}

std::string update_feed_url(const vendor::VendorSettings& vendor) {
  if (auto v = utf8_env("FERNWICK_UPDATE_FEED")) return *v;
  return default_update_feed_url(vendor);
}

std::string beta_feed_url(const CheckSettings& settings) {
  // Precedence: the explicit setting, then FERNWICK_LATEST_JSON, then the vendor default.
  if (settings.beta_feed) return *settings.beta_feed;
  if (auto v = utf8_env("FERNWICK_LATEST_JSON")) return *v;
  return default_beta_feed_url(settings.vendor);
}

std::expected<std::string, FetchError> fetch_text(std::string_view url, const vendor::VendorSettings& vendor) {
  std::string first(url);
  // first keeps the requested address so messages can name it when redirects led elsewhere; the
  // messages themselves name the address reached last.
  auto answer = http::perform(feed_rules(vendor), http::Request{http::Method::Get, first});
  if (!answer) {
    const auto& failure = answer.error();
    // Example: a request to A redirected to B that then fails reads "B: <cause> (redirected from
    // A)".
    std::string from = failure.redirects > 0 ? fmt::format(" (redirected from {})", first) : "";
    return std::unexpected(FetchError{false, fmt::format("{}: {}{}", failure.url, failure.cause, from)});
  }
  std::string from = answer->redirects > 0 ? fmt::format(" (redirected from {})", first) : "";
  // A body cut short is a failed request here; only one over the cap is a failed read.
  if (answer->body_error && !answer->too_large)
    return std::unexpected(FetchError{false, fmt::format("{}: {}{}", answer->url, *answer->body_error, from)});
  // Checked after body errors other than size, so a cut-short error page reports the cut rather
  // than its status.
  if (answer->status >= 400)
    return std::unexpected(FetchError{false, fmt::format("{}: status code {}{}", answer->url, answer->status, from)});
  // Only a body over the cap reaches here, and it is marked as a failed read.
  if (answer->body_error) return std::unexpected(FetchError{true, *answer->body_error});
  if (!text::is_utf8(answer->body)) return std::unexpected(FetchError{true, "the answer is not valid UTF-8"});
  return std::move(answer->body);
}

json::Result<std::optional<std::string>> parse_latest_json(std::string_view text) {
  // One top-level object whose only known key is "beta"; a null value leaves version empty, and an
  // object is read for its "version" string.
  return json::parse_record(text, [](json::Reader& r) -> json::Result<std::optional<std::string>> {
    static constexpr std::string_view kLatestKeys[] = {"beta"};
    static constexpr std::string_view kBetaKeys[] = {"version"};
    static const json::Shape latest_shape{"LatestJson", kLatestKeys, 0};
    static const json::Shape beta_shape{"LatestBeta", kBetaKeys, 0b1};
    std::optional<std::string> version;
    // The field index is ignored because each shape lists a single key.
    auto ok = r.read_struct(latest_shape, [&](json::Reader& rr, std::size_t) -> json::Result<void> {
      auto null = rr.take_null();
      if (!null) return std::unexpected(null.error());
      if (*null) return {};
      return rr.read_struct(beta_shape, [&](json::Reader& br, std::size_t) -> json::Result<void> {
        auto s = br.read_string();
        if (!s) return std::unexpected(s.error());
        version = std::move(*s);
        return {};
      });
    });
    if (!ok) return std::unexpected(ok.error());
    if (version) {
      // Whitespace is trimmed, so a version of "  " counts as no beta version at all.
      std::string_view trimmed = text::trim(*version);
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }
    return std::nullopt;
  });
}

CheckResult check_for_updates(std::string_view feed_url, std::string_view current, bool beta,
                              const CheckSettings& settings) {
  std::string beta_url = beta_feed_url(settings);

  auto body = fetch_text(feed_url, settings.vendor);
  if (!body) {
    // A body that arrived but could not be used reads "read URL: ..."; any other failure reads
    // "check for updates at URL: ...".
    if (body.error().reading_body) return std::unexpected(fmt::format("read {}: {}", feed_url, body.error().text));
    return std::unexpected(fmt::format("check for updates at {}: {}", feed_url, body.error().text));
  }
  // Trimmed, cut to 40 characters, then trimmed again because the cut can end on whitespace; a
  // body of "  1.2.3\n" gives "1.2.3".
  std::string stable(text::trim(text::cut_chars(text::trim(*body), 40)));

  // The beta feed is a bonus: when it cannot be had, the release feed decides.
  std::optional<std::string> beta_version;
  if (beta) {
    // A beta fetch that fails is dropped without a message; only an unparsable latest.json is
    // reported.
    if (auto beta_body = fetch_text(beta_url, settings.vendor)) {
      auto parsed = parse_latest_json(*beta_body);
      if (parsed)
        beta_version = std::move(*parsed);
      else
        print_diagnostic("unexpected latest.json: " + parsed.error().to_string());
    }
  }
  std::string latest = channel::choose_latest_version(stable, beta_version);

  // Failing to learn whether the program came from apt fails the whole check.
  auto apt = channel::installed_from_apt(settings.apt, settings.vendor.apt_domain);
  if (!apt) return std::unexpected(apt.error());

  auto offer = channel::make_offer(current, latest, *apt, settings.vendor.installer_url);
  if (!offer) return std::unexpected(offer.error());
  // The channel fix is applied only when there is an offer and the program was installed from apt.
  if (*offer && *apt) channel::apply_channel_fix(**offer, beta, settings.apt, settings.vendor.apt_domain);
  return std::move(*offer);
}

}  // namespace fernwick_desktop::upgrade
