// How the executable reaches the windowed program: a module beside the
// executable, loaded only for the windowed commands, so that the headless
// commands never load GTK or WebKit.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib.h"
#include "paths.h"

namespace fernwick_desktop::app_module {

inline constexpr std::string_view kModuleFile = "fernwick-desktop-app.so";
inline constexpr const char* kEntrySymbol = "fernwick_desktop_run_app";

// What the entry takes over: run_app's three arguments.
struct Launch {
  lib::TargetHandle target;
  paths::Prefs prefs;
  bool background = false;
};

// The module's entry: runs the windowed program and returns only when
// another instance was asked to show itself.
using Entry = void (*)(Launch* launch);

// The running executable's absolute path, from /proc/self/exe.
std::expected<std::string, std::string> executable_path();

// The module file in the running executable's own directory (from
// /proc/self/exe: never the working directory or an environment variable).
std::expected<std::string, std::string> module_path();

// Loads the module and finds its entry. Errors name the file and the
// loader's reason.
std::expected<Entry, std::string> load_entry();

}  // namespace fernwick_desktop::app_module
