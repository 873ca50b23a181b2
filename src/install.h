// Installing the daemon: an offered update through apt or the vendor's
// installer, and the installer run that the "install Fernwick" repair uses.
// Root steps go through polkit's pkexec; the installer itself runs as the
// user in a private temporary directory, with a sudo shim first on its PATH.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "channel.h"
#include "paths.h"
#include "shared.h"
#include "vendor.h"

namespace fernwick_desktop::install {

struct InstallSettings {
  vendor::VendorSettings vendor = vendor::defaults();
};

using Output = std::expected<std::string, std::string>;

// The script that `pkexec sh -c` runs for an apt update: "set -e; " and the
// channel fix (when there is one), apt-get update and the upgrade, joined by "; ".
std::string apt_script(const channel::UpdateMethod& method);

// The sudo shim's text; `skip` adds the line that skips the system-setup step.
std::string sudo_shim(bool skip);

// The installer's PATH value: "{dir}/bin:" and `path` without empty entries,
// or the system's default path when nothing remains.
std::string installer_path_value(std::string_view dir, std::string_view path);

// {TMPDIR or /tmp}/fernwick-install-{pid}-{ns}; an empty or relative TMPDIR, or
// one holding ":", counts as unset.
std::string private_dir_name();
// Creates a fresh private directory (0700, not recursively) and answers its
// path, or "create {dir}: {err}".
std::expected<std::string, std::string> make_private_dir();
// Removes it with everything inside; a failure is only written to standard error.
void remove_private_dir(const std::string& dir);

// Writes `bytes` to {dir}/{name} (created or truncated), then sets `mode`.
// Answers the path, or "write {path}: {err}" / "chmod {path}: {err}".
std::expected<std::string, std::string> write_file_with_mode(std::string_view dir, std::string_view name,
                                                             std::string_view bytes, unsigned mode);

// The installer script from the vendor: https only (redirects too), TLS 1.2
// or later, certificate verified, at most 8 MiB.
Output download_installer(const InstallSettings& settings = {});

// Lays out bin/sudo and install.sh in `dir` and runs
// `env PATH=… FERNWICK_INSTALL_DIR={install_dir} sh {dir}/install.sh`.
Output run_installer(const std::string& dir, std::string_view script, const std::string& install_dir,
                     std::string_view path, bool skip);

// An offered update by its method: apt through one pkexec call, or the
// installer again into the directory that holds the daemon's program.
Output install_update(const paths::Env& env, const channel::UpdateMethod& method,
                      const InstallSettings& settings = {});

// The repair that installs the daemon for this user: the installer into
// {HOME}/.local/bin, the system-setup step not skipped.
Output install_fernwick(const paths::Env& env, const InstallSettings& settings = {});

// The page command's bookkeeping around install_update. Before: the stored
// offer's method, with the `installing` flag taken ("Fernwick is up to date."
// without an offer, "An update is already being installed." when taken).
std::expected<channel::UpdateMethod, std::string> begin_update_install(shared::Shared& shared);
// After: clears the flag; success empties the update slot, failure posts the
// notice "Update failed" and is answered with the same text.
std::expected<void, std::string> finish_update_install(shared::Shared& shared, const Output& result);

}  // namespace fernwick_desktop::install
