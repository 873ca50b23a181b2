// The vendor's web services. Built-in defaults come from the build's settings
// header, which only vendor.cpp includes, so a build with other settings
// recompiles that one file; tests pass their own value to point everything
// at 127.0.0.1.
#pragma once

#include <string>

namespace fernwick_desktop::vendor {

struct VendorSettings {
  std::string site;
  std::string apt_domain;
  std::string installer_url;
  std::string feedback_url;
  // A CA bundle the vendor clients trust instead of the system's; empty: the
  // system's. Verification stays on either way.
  std::string ca_file;
};

// The settings this build was made with.
const VendorSettings& defaults();

}  // namespace fernwick_desktop::vendor
