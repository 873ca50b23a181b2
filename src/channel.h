// The update offer and what it is made of: version parsing and comparison,
// the choice between the release and beta versions, whether the daemon came
// from the vendor's apt repository, and the fix that points apt at the
// daemon's update channel. Pure apart from reading the apt source files.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace fernwick_desktop::channel {

struct UpdateMethod {
  enum class Kind { Apt, Installer };
  Kind kind = Kind::Installer;
  std::optional<std::string> channel_fix;  // Apt: run as root before the apt commands
  friend bool operator==(const UpdateMethod&, const UpdateMethod&) = default;
};

struct UpdateOffer {
  std::string current;
  std::string latest;
  std::string how;
  std::string command;
  UpdateMethod method;  // never serialised
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

UpdateOffer clone_update_offer(const UpdateOffer& offer);

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "v1.4.0-rc.1 " reads as 1.4.0; anything but three numeric parts is rejected.
std::optional<Version> parse_version(std::string_view text);

// The beta version when it parses and is newer than the stable one (or the
// stable one does not parse); otherwise the stable version.
std::string choose_latest_version(std::string_view stable, const std::optional<std::string>& beta);

// Where apt keeps its source lists; tests point these at fixture folders.
struct AptPaths {
  std::string sources_dir = "/etc/apt/sources.list.d";
  std::string fernwick_list = "/etc/apt/sources.list.d/fernwick.list";
};

// Whether any .list or .sources file names the vendor's domain on a line that
// is not a comment. A missing directory means no; other read failures are
// "read {path}: {err}".
std::expected<bool, std::string> installed_from_apt(const AptPaths& paths, std::string_view domain);

// The suite named by the first vendor source line of a fernwick.list text.
std::optional<std::string> apt_suite(std::string_view list_text, std::string_view domain);

// A suite we are willing to put into a command that runs as root.
bool is_plain_suite_name(std::string_view suite);

inline constexpr std::string_view kAptCommand = "sudo apt update && sudo apt install --only-upgrade fernwick";

// Turns an apt offer into one that first points the source at the wanted
// channel, when fernwick.list names another suite. Otherwise leaves it alone.
void apply_channel_fix(UpdateOffer& offer, bool beta, const AptPaths& paths, std::string_view domain);

// The offer for `latest` against `current`: an error when the feed's version
// does not parse, no offer when the daemon's does not or is not older.
std::expected<std::optional<UpdateOffer>, std::string> make_offer(std::string_view current, std::string_view latest,
                                                                  bool apt, std::string_view installer_url);

// "null", or the offer's four text fields as pretty JSON.
std::string update_offer_json(const std::optional<UpdateOffer>& offer);

}  // namespace fernwick_desktop::channel
