/*
 * Builds the vendor settings from the build's vendor_defaults constants once, on first call, and
 * returns that same object on every later call.
 */
#include "vendor.h"

#include "vendor_config.h"

namespace fernwick_desktop::vendor {

const VendorSettings& defaults() {
  static const VendorSettings settings{
      .site = vendor_defaults::site,
      .apt_domain = vendor_defaults::apt_domain,
      .installer_url = vendor_defaults::installer_url,
      .feedback_url = vendor_defaults::feedback_url,
      .ca_file = vendor_defaults::ca_file,
  };
  return settings;
}

}  // namespace fernwick_desktop::vendor
