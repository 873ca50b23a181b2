// The fixed configuration the windowed application hands to the shell:
// identity, the content security policy of the built-in pages, the window
// icon, the page table and the command access rules. Made from data fixed at
// build time; nothing at run time changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_access.h"
#include "page_assets.h"

namespace fernwick_desktop::app_context {

inline constexpr std::uint32_t kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = 4096;  // 32 x 32 RGBA, rows top to bottom
extern const std::uint8_t kWindowIconRgba[kWindowIconBytes];

// The process exit status when the context or the shell cannot start.
inline constexpr int kStartFailureStatus = 101;
inline constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost";

// Borrowed pixels: straight RGBA, 8 bits a channel.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: none
  std::string build;  // empty: none
};

struct AppManifest {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  std::optional<std::string> development_policy;
  std::string page_folder;
  std::vector<std::string> bundle_icons;
  bool global_script_api = false;
  std::vector<std::string> windows;             // none: made in code
  std::optional<std::string> tray_icon;         // none: made in code
  std::optional<std::string> development_server;  // none: pages come from the table
  std::map<std::string, std::string> plugins;   // none
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string_view description;
  std::string package_name;
};

struct AppContext {
  AppManifest manifest;
  PackageDetails package;
  std::optional<Icon> application_icon;
  std::optional<Icon> default_window_icon;
  std::optional<Icon> tray_icon;
  page_assets::PageAssets pages;
  command_access::PermissionLists permissions;
  command_access::CommandAccess access;
  std::vector<std::string_view> global_scripts;  // the shell's script API
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with numbers without leading zeros.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Builds the manifest, the package details, the permission lists and the
// access table, then the context, into which the page table moves.
std::expected<AppContext, std::string> build_app_context(page_assets::PageAssets pages);

// The body of the context thread.
std::expected<AppContext, std::string> make_app_context(page_assets::PageAssets pages);

// Runs make_app_context on a thread of its own with an 8 MiB stack and joins
// it. Errors: "unable to create thread with 8MiB stack: {err}" and
// "the generated application context failed during creation: {err}".
std::expected<AppContext, std::string> make_app_context_on_thread(page_assets::PageAssets pages);

// As above; on failure writes the error to standard error and ends the
// process with kStartFailureStatus.
AppContext app_context_or_exit(page_assets::PageAssets pages);

}  // namespace fernwick_desktop::app_context
