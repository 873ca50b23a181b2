/*
 * Builds the fixed application context from build-time data and checks its version string.
 * build_app_context assembles the manifest, package details, permission lists, command access
 * table, window icon and script API. make_app_context_on_thread runs that on a thread of its own
 * with an 8 MiB stack and joins it, and app_context_or_exit turns any failure into a line on
 * standard error and an immediate exit.
 */
#include "app_context.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "version.h"
#include "script_api.h"

namespace fernwick_desktop::app_context {

namespace {

constexpr std::string_view kDescription = "Fernwick desktop app for Linux: a window and tray icon for the fernwick daemon";

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view whole) {
  // Empty parts and leading zeros are refused: "0" passes, "01" and "" do not.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) {
    return std::unexpected(fmt::format("invalid version {}", whole));
  }
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::unexpected(fmt::format("invalid version {}", whole));
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Overflow check before multiplying: for 18446744073709551616 the last digit 6 finds value
    // 1844674407370955161 above (UINT64_MAX - 6) / 10, so the part is refused, while
    // 18446744073709551615 still passes.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(fmt::format("invalid version {}", whole));
    value = value * 10 + digit;
  }
  return value;
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // Each dot-separated identifier must be non-empty ASCII letters, digits or hyphens, so "rc.1"
  // passes while "rc..1" and "rc." fail: a trailing dot leaves start equal to the size and an
  // empty last identifier.
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

AppManifest build_manifest() {
  AppManifest m;
  m.product_name = "Fernwick Desktop";
  m.executable_name = "fernwick-desktop";
  m.version = std::string(kVersion);
  m.identifier = "dev.fernwick.desktop";
  m.content_security_policy = std::string(kContentSecurityPolicy);
  m.page_folder = "../ui";
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};
  m.global_script_api = true;
  return m;
}

struct ThreadJob {
  page_assets::PageAssets pages;
  // Left empty when the thread ends with an exception that is not a std::exception.
  std::optional<std::expected<AppContext, std::string>> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result = make_app_context(job->pages);
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is split off at the first plus before any hyphen is sought, so in
  // "1.2.3-rc.1+b-7" the hyphen of "b-7" stays in the build and pre becomes "rc.1".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::unexpected(fmt::format("invalid version {}", text));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return std::unexpected(fmt::format("invalid version {}", text));
    core = core.substr(0, dash);
  }
  auto first = core.find('.');
  auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      core.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format("invalid version {}", text));
  }
  auto major = parse_number(core.substr(0, first), text);
  auto minor = parse_number(core.substr(first + 1, second - first - 1), text);
  auto patch = parse_number(core.substr(second + 1), text);
  // All three parts are parsed, but the first failure in major, minor, patch order gives the
  // error.
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::expected<AppContext, std::string> build_app_context(page_assets::PageAssets pages) {
  AppContext context;
  context.manifest = build_manifest();

  auto version = parse_semver(context.manifest.version);
  // The version comes from kVersion fixed at build time, so a malformed one fails every start.
  if (!version) return std::unexpected(version.error());
  context.package.name = context.manifest.product_name;
  context.package.version = std::move(*version);
  context.package.authors = "";
  context.package.description = kDescription;
  context.package.package_name = context.manifest.executable_name;

  context.permissions = command_access::build_permission_lists();
  auto access = command_access::build_command_access();
  if (!access) return std::unexpected(access.error());
  context.access = std::move(*access);

  // The span points at the static icon array, so the icon owns none of its pixels.
  context.default_window_icon = Icon{kWindowIconSide, kWindowIconSide, std::span(kWindowIconRgba)};
  context.pages = pages;
  context.global_scripts = {script_api::script_api_source()};
  return context;
}

std::expected<AppContext, std::string> make_app_context(page_assets::PageAssets pages) {
  return build_app_context(pages);
}

std::expected<AppContext, std::string> make_app_context_on_thread(page_assets::PageAssets pages) {
  // The job lives on this thread's stack; the new thread gets a pointer to it, which stays valid
  // because pthread_join below waits for that thread.
  ThreadJob job{pages, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  // If the stack size is refused, no thread is created and that error code is reported.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  }
  pthread_join(thread, nullptr);
  // An empty result is the non-standard exception case; an error value carries either a thrown
  // message or the context's own error.
  if (!job.result) {
    return std::unexpected(std::string("the generated application context failed during creation"));
  }
  if (!*job.result) {
    return std::unexpected(
        fmt::format("the generated application context failed during creation: {}", job.result->error()));
  }
  return std::move(**job.result);
}

AppContext app_context_or_exit(page_assets::PageAssets pages) {
  auto context = make_app_context_on_thread(pages);
  if (!context) {
    // std::_Exit runs no exit handlers and flushes no stdio buffers, so both streams are flushed
    // here first.
    std::fflush(stdout);
    std::fprintf(stderr, "fernwick desktop: %s\n", context.error().c_str());
    std::fflush(stderr);
    std::_Exit(kStartFailureStatus);
  }
  return std::move(*context);
}

}  // namespace fernwick_desktop::app_context
