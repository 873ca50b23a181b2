// The update check against the vendor's release feeds: the feed client and
// the check itself, as --check-update and the windowed program's checker use it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "channel.h"
#include "json.h"
#include "vendor.h"

namespace fernwick_desktop::upgrade {

// Everything the check reads besides the network; tests point it at loopback
// and at fixture folders.
struct CheckSettings {
  vendor::VendorSettings vendor = vendor::defaults();
  channel::AptPaths apt{};
  // Absent: FERNWICK_UPDATE_FEED when set to UTF-8, else the default; read at each check.
  std::optional<std::string> release_feed{};
  // Absent: FERNWICK_LATEST_JSON when set to UTF-8, else the default; read at each check.
  std::optional<std::string> beta_feed{};
};

std::string default_update_feed_url(const vendor::VendorSettings& vendor = vendor::defaults());
std::string default_beta_feed_url(const vendor::VendorSettings& vendor = vendor::defaults());
// FERNWICK_UPDATE_FEED when set to valid UTF-8 (even empty), else the default.
std::string update_feed_url(const vendor::VendorSettings& vendor = vendor::defaults());
std::string beta_feed_url(const CheckSettings& settings);

// A GET of a vendor address: redirects followed (http and https only),
// 5 s to connect, 15 s in all, the body capped; the vendor's CA file, if any.
struct FetchError {
  bool reading_body = false;  // the answer came but its body could not be read as text
  std::string text;
};
std::expected<std::string, FetchError> fetch_text(std::string_view url,
                                                 const vendor::VendorSettings& vendor = vendor::defaults());

// The beta version named by a latest.json text: nothing for null, a missing
// "beta" or an empty version.
json::Result<std::optional<std::string>> parse_latest_json(std::string_view text);

using CheckResult = std::expected<std::optional<channel::UpdateOffer>, std::string>;

// The check: the release feed at `feed_url` (and the beta feed when `beta`)
// against the daemon's `current` version.
CheckResult check_for_updates(std::string_view feed_url, std::string_view current, bool beta,
                              const CheckSettings& settings = {});

}  // namespace fernwick_desktop::upgrade
