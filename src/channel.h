// The update check: release feeds, version comparison, apt detection, and the
// offer that says how to update.
#pragma once

#include <optional>
#include <string>

namespace fernwick_desktop::channel {

struct UpdateMethod {
  enum class Kind { Apt, Installer };
  Kind kind = Kind::Installer;
  std::optional<std::string> channel_fix;  // Apt: run as root before the apt commands
};

struct UpdateOffer {
  std::string current;
  std::string latest;
  std::string how;
  std::string command;
  UpdateMethod method;
};

}  // namespace fernwick_desktop::channel
