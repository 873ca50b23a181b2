// Running outside programs and handing links to the desktop's browser.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace fernwick_desktop::runner {

// Runs `program` (looked up through PATH when it has no "/") with `args`,
// stdin at its end, both output streams captured. Answers stdout followed by
// stderr, lossily decoded and trimmed; or "run {program}: {err}" when it
// cannot start, or "`{program} {args}` failed ({status}): {output}".
std::expected<std::string, std::string> run_program(std::string_view program, const std::vector<std::string>& args);

// Opens an http(s) URL with xdg-open; problems go to standard error.
void open_link(std::string url);

}  // namespace fernwick_desktop::runner
