// The vendor's web services. Built-in defaults come from the build's settings
// header; tests pass their own value to point everything at 127.0.0.1.
#pragma once

#include <string>

#include "vendor_config.h"

namespace fernwick_desktop::vendor {

struct VendorSettings {
  std::string site = vendor_defaults::site;
  std::string apt_domain = vendor_defaults::apt_domain;
  std::string installer_url = vendor_defaults::installer_url;
  std::string feedback_url = vendor_defaults::feedback_url;
};

inline const VendorSettings& defaults() {
  static const VendorSettings settings;
  return settings;
}

}  // namespace fernwick_desktop::vendor
