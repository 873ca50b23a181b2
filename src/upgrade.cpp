#include "upgrade.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "body_sink.h"
#include "daemon_status.h"
#include "paths.h"
#include "stderr_line.h"
#include "text.h"

namespace fernwick_desktop::upgrade {
namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr long kOverallTimeoutMs = 15000;
// A feed is a version number or a small JSON document; this is far beyond either.
constexpr std::size_t kMaxBody = 1024 * 1024;
constexpr long kMaxRedirects = 10;

// An environment variable as the feeds read it: set and valid UTF-8, even when empty.
std::optional<std::string> utf8_env(const char* name) {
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
  if (settings.beta_feed) return *settings.beta_feed;
  if (auto v = utf8_env("FERNWICK_LATEST_JSON")) return *v;
  return default_beta_feed_url(settings.vendor);
}

std::expected<std::string, FetchError> fetch_text(std::string_view url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string first(url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::unexpected(FetchError{false, fmt::format("{}: cannot start an HTTP request", first)});
  BodySink sink{kMaxBody};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, first.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, kOverallTimeoutMs);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, kMaxRedirects);  // a redirect loop ends here, not at the time-out
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, BodySink::write);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h.get());

  long status = 0;
  long redirects = 0;
  char* effective = nullptr;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(h.get(), CURLINFO_EFFECTIVE_URL, &effective);
  std::string final_url = effective ? effective : first;
  std::string from = redirects > 0 ? fmt::format(" (redirected from {})", first) : "";

  const bool answered = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.too_large && status > 0);
  if (!answered) {
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(FetchError{false, fmt::format("{}: {}{}", final_url, cause, from)});
  }
  if (status >= 400) return std::unexpected(FetchError{false, fmt::format("{}: status code {}{}", final_url, status, from)});
  if (sink.too_large) return std::unexpected(FetchError{true, fmt::format("the answer is larger than {} bytes", kMaxBody)});
  if (!text::is_utf8(sink.body)) return std::unexpected(FetchError{true, "the answer is not valid UTF-8"});
  return std::move(sink.body);
}

json::Result<std::optional<std::string>> parse_latest_json(std::string_view text) {
  return json::parse_record(text, [](json::Reader& r) -> json::Result<std::optional<std::string>> {
    static constexpr std::string_view kLatestKeys[] = {"beta"};
    static constexpr std::string_view kBetaKeys[] = {"version"};
    static const json::Shape latest_shape{"LatestJson", kLatestKeys, 0};
    static const json::Shape beta_shape{"LatestBeta", kBetaKeys, 0b1};
    std::optional<std::string> version;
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

  auto body = fetch_text(feed_url);
  if (!body) {
    if (body.error().reading_body) return std::unexpected(fmt::format("read {}: {}", feed_url, body.error().text));
    return std::unexpected(fmt::format("check for updates at {}: {}", feed_url, body.error().text));
  }
  std::string stable(text::trim(text::cut_chars(text::trim(*body), 40)));

  // The beta feed is a bonus: when it cannot be had, the release feed decides.
  std::optional<std::string> beta_version;
  if (beta) {
    if (auto beta_body = fetch_text(beta_url)) {
      auto parsed = parse_latest_json(*beta_body);
      if (parsed)
        beta_version = std::move(*parsed);
      else
        print_diagnostic("unexpected latest.json: " + parsed.error().to_string());
    }
  }
  std::string latest = channel::choose_latest_version(stable, beta_version);

  auto apt = channel::installed_from_apt(settings.apt, settings.vendor.apt_domain);
  if (!apt) return std::unexpected(apt.error());

  auto offer = channel::make_offer(current, latest, *apt, settings.vendor.installer_url);
  if (!offer) return std::unexpected(offer.error());
  if (*offer && *apt) channel::apply_channel_fix(**offer, beta, settings.apt, settings.vendor.apt_domain);
  return std::move(*offer);
}

}  // namespace fernwick_desktop::upgrade
