// The strict JSON reader: the first byte picks what the rest is read as (the
// generic value or one of the records the program reads). Every read either
// succeeds or fails with a position inside the text; a generic value writes
// out and reads back as itself; a UTF-8 record that reads is a JSON document
// (up to what skipping leaves unchecked); settings write back as themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "channel.h"
#include "check.h"
#include "command_args.h"
#include "daemon_status.h"
#include "discover.h"
#include "feedback.h"
#include "json.h"
#include "paths.h"
#include "text.h"
#include "upgrade.h"

namespace {

namespace fw = fernwick_desktop;
namespace json = fw::json;

// "at line L column C" names a place in the text: the line exists and the
// column does not run past its end.
void check_position(std::string_view text, const json::Error& e) {
  FUZZ_CHECK(e.line >= 1);
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < text.size() && line < e.line; ++i)
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  FUZZ_CHECK(line == e.line);
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  FUZZ_CHECK(e.column <= end - start);
}

template <class T>
void check_record(std::string_view text, const json::Result<T>& read) {
  if (!read) return check_position(text, read.error());
  // Callers hand the reader UTF-8 only (files and answers are checked first).
  if (!fw::text::is_utf8(text)) return;
  // A record checks the values it skips for their grammar alone: a number no
  // double holds and an unpaired surrogate escape pass there, nowhere else.
  auto generic = json::parse(text);
  if (!generic)
    FUZZ_CHECK(generic.error().message == "number out of range" ||
               generic.error().message == "unexpected end of hex escape" ||
               generic.error().message == "lone leading surrogate in hex escape");
}

void generic(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return check_position(text, v.error());
  std::string compact = json::to_compact(*v);
  auto again = json::parse(compact);
  FUZZ_CHECK(again && *again == *v);
  FUZZ_CHECK(json::to_compact(*again) == compact);
  auto pretty = json::parse(json::to_pretty(*v));
  FUZZ_CHECK(pretty && *pretty == *v);
}

void status(std::string_view text) {
  auto s = fw::daemon_status::parse_status(text);
  check_record(text, s);
  if (!s) return;
  (void)fw::daemon_status::status_summary_line(*s);
  for (const auto& slot : s->slots) {
    auto short_name = fw::daemon_status::runner_short_name(s->name_prefix, slot.name);
    FUZZ_CHECK(!short_name.empty() || slot.name.empty());
  }
}

void settings(std::string_view text) {
  auto p = fw::paths::parse_prefs(text);
  check_record(text, p);
  if (!p) return;
  std::string written = fw::paths::encode_prefs(*p);
  auto back = fw::paths::parse_prefs(written);
  FUZZ_CHECK(back && *back == *p);
}

void dashboard(std::string_view text) { check_record(text, fw::discover::parse_dash_file(text)); }

void latest(std::string_view text) {
  auto beta = fw::upgrade::parse_latest_json(text);
  check_record(text, beta);
  if (beta && *beta) FUZZ_CHECK(!(*beta)->empty() && fw::text::trim(**beta) == **beta);
}

// The release feed's plain-text version beside latest.json's beta version.
void feed(fuzz::Input in) {
  std::string_view stable = in.until('\n');
  std::string_view beta = in.rest;
  if (auto v = fw::channel::parse_version(stable)) {
    std::string plain = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
    auto again = fw::channel::parse_version(plain);
    FUZZ_CHECK(again && *again == *v);
  }
  std::string chosen = fw::channel::choose_latest_version(stable, std::string(beta));
  FUZZ_CHECK(chosen == stable || chosen == beta);
}

// Three digits of HTTP status ("200", read digit by digit from any bytes), then the body.
void feedback_answer(fuzz::Input in) {
  std::uint16_t status = 0;
  for (int i = 0; i < 3; ++i) status = static_cast<std::uint16_t>(status * 10 + (in.byte() + 2) % 10);
  auto answer = fw::feedback::parse_feedback_answer(status, in.rest);
  // Only a 2xx status is a success; the service's own error text passes unchanged, even empty.
  if (answer) FUZZ_CHECK(status >= 200 && status <= 299);
}

void command_args(std::string_view text) {
  auto args = fw::command_args::parse_args("desktop_set_pref", text);
  if (!args) return;
  FUZZ_CHECK(args->object.as_object() != nullptr);
  static constexpr std::string_view kNames[] = {"start", "installService", "retry"};
  for (std::string_view key : {"name", "value", "action", ""}) {
    (void)fw::command_args::string_arg(*args, key);
    (void)fw::command_args::bool_arg(*args, key);
    (void)fw::command_args::enum_arg(*args, key, kNames);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 8) {
    case 0: generic(in.rest); break;
    case 1: status(in.rest); break;
    case 2: settings(in.rest); break;
    case 3: dashboard(in.rest); break;
    case 4: latest(in.rest); break;
    case 5: feed(in); break;
    case 6: feedback_answer(in); break;
    default: command_args(in.rest); break;
  }
  return 0;
}
