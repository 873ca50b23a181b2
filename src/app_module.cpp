/*
 * Finds the windowed module beside the running executable and resolves its entry function with the
 * dynamic loader.
 */
#include "app_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "paths.h"

namespace fernwick_desktop::app_module {

std::expected<std::string, std::string> executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return std::unexpected("read /proc/self/exe: " + fileio::os_error(errno));
  // readlink neither terminates nor reports truncation, so a result filling the whole buffer is
  // refused as possibly cut short.
  if (static_cast<std::size_t>(n) >= sizeof buf) return std::unexpected(std::string("read /proc/self/exe: path too long"));
  std::string exe(buf, static_cast<std::size_t>(n));
  if (!exe.starts_with('/')) return std::unexpected(std::string("read /proc/self/exe: not an absolute path"));
  return exe;
}

std::expected<std::string, std::string> module_path() {
  auto exe = executable_path();
  if (!exe) return exe;
  // Keeps everything through the last slash: /opt/fw/bin/fernwick-desktop gives
  // /opt/fw/bin/fernwick-desktop-app.so.
  return exe->substr(0, exe->rfind('/') + 1) + std::string(kModuleFile);
}

std::expected<Entry, std::string> load_entry() {
  auto path = module_path();
  if (!path) return std::unexpected(path.error());
  // The path is absolute, so the loader takes it as it stands and searches nothing.
  void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  // With RTLD_NOW every symbol is resolved at load, so a module with an unresolved one fails here
  // rather than at a later call.
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected("load " + *path + ": " + (why ? why : "unknown error"));
  }
  void* entry = ::dlsym(handle, kEntrySymbol);
  if (!entry) return std::unexpected("load " + *path + ": no entry " + kEntrySymbol);
  return reinterpret_cast<Entry>(entry);
}

}  // namespace fernwick_desktop::app_module
