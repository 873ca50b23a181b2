// UTF-8 helpers shared by every module: validation, lossy decoding, Unicode
// White_Space trimming, cutting to a number of scalar values, and the quoted
// literal used when an error message repeats something the user typed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fernwick_desktop::text {

bool is_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy(std::string_view bytes);

// Unicode White_Space at either end (ASCII space, tab, line ends, NBSP, ...).
bool is_white_space(char32_t c);
std::string_view trim(std::string_view utf8);
std::string_view trim_start(std::string_view utf8);
std::string_view trim_end(std::string_view utf8);

// Number of scalar values, and the first `n` of them.
std::size_t char_count(std::string_view utf8);
std::string_view cut_chars(std::string_view utf8, std::size_t n);

// Double quotes around the text; backslash before `"` and `\`; \t \r \n \0;
// other non-printing characters as \u{hex}.
std::string quoted(std::string_view utf8);

// Text from outside (a daemon, a file, another program) bound for a
// terminal, so that it can neither move the cursor, recolour nor retitle the
// terminal, nor bury the screen:
// - escape_line: one line, written as the quoted literal writes it inside
//   its quotes: every non-printing character (line ends included) escaped,
//   printable text (quotes and backslashes too) as it is, so the program's
//   own texts pass unchanged. Cut once `max_chars` characters are shown,
//   the cut marked with "\u2026".
// - escape_controls: text of several lines (a report, JSON): only the C0
//   and C1 controls other than line feed and tab are escaped, the same way.
// Both write bytes that are not UTF-8 as U+FFFD.
std::string escape_line(std::string_view bytes, std::size_t max_chars);
std::string escape_controls(std::string_view bytes);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// Decodes one scalar value at `i` of valid UTF-8 and advances `i`.
char32_t next_char(std::string_view utf8, std::size_t& i);

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);
std::string ascii_lower(std::string_view s);

}  // namespace fernwick_desktop::text
