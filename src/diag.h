// The diagnostics report: a plain-text snapshot of the program and the daemon
// it follows, for pasting into a problem report, with admin tokens, the home
// directory and token-like words masked before it leaves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib.h"

namespace fernwick_desktop::diag {

struct DiagSettings {
  std::string os_release = "/etc/os-release";
};

// The PRETTY_NAME of an os-release file, or "unknown distribution".
std::string distribution(const std::string& os_release_path);

// "{distribution} · {kernel}" from os-release and `uname -srm`.
std::string os_description(const DiagSettings& settings = {});

// Never fails: every problem becomes part of the text. Blocks on the daemon
// (up to its time-out), `systemctl` and `uname`.
std::string diagnostics_report(lib::Target& target, std::string_view state, bool notifications,
                               const DiagSettings& settings = {});

// The masking, in its order: each secret of at least 8 bytes, then HOME (at
// least 2 bytes) as "~", then the token-like words.
std::string redact(std::string_view text, const std::vector<std::string>& secrets,
                   const std::optional<std::string>& home);

// The word walk alone: GitHub-style tokens and the word after "bearer".
std::string redact_words(std::string_view text);

// This machine's admin token for masking only: read without the ownership,
// mode and length checks that guard sending it, so a file that fails them
// is still kept out of the report. Never use it to authenticate.
std::optional<std::string> admin_token_for_masking(const std::string& path);

}  // namespace fernwick_desktop::diag
