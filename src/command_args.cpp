/*
 * Reads the JSON arguments of a page command. parse_args accepts only a JSON object and keeps the
 * command name beside it. string_arg, bool_arg and enum_arg each fetch one key through member and
 * check its type. Every failure is a text in invalid_args' format, naming the key, the command and
 * the reason, with describe naming an offending value.
 */
#include "command_args.h"

#include <fmt/format.h>

#include "text.h"

namespace fernwick_desktop::command_args {
namespace {

// How a value is named in a type error, as the JSON reader names them.
std::string describe(const json::Value& v) {
  // One overload per alternative of the value variant; std::visit fails to compile if one is
  // missing.
  struct Visit {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) const { return fmt::format("floating point `{}`", d); }
    std::string operator()(const std::string& s) const { return "string " + text::quoted(s); }
    std::string operator()(const json::Array&) const { return "sequence"; }
    std::string operator()(const json::Object&) const { return "map"; }
  };
  return std::visit(Visit{}, v.data);
}

// The pointer refers into args.object and is only valid while `args` lives.
std::expected<const json::Value*, std::string> member(const Args& args, std::string_view key) {
  const json::Value* v = args.object.get(key);
  if (!v) return std::unexpected(invalid_args(args.command, key, fmt::format("missing required key {}", key)));
  return v;
}

std::string wrong_type(const Args& args, std::string_view key, const json::Value& v, std::string_view expected) {
  return invalid_args(args.command, key, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

}  // namespace

// Example: key "value" and command "desktop_set_pref" give "invalid args `value` for command
// `desktop_set_pref`: " followed by the reason.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

std::expected<Args, std::string> parse_args(std::string_view command, std::string_view args_json) {
  auto value = json::parse(args_json);
  // Invalid JSON and a non-object such as "[]" get the same message, with no detail.
  if (!value || !value->as_object()) return std::unexpected(fmt::format("invalid args for command `{}`", command));
  return Args{std::string(command), std::move(*value)};
}

std::expected<std::string, std::string> string_arg(const Args& args, std::string_view key) {
  auto v = member(args, key);
  if (!v) return std::unexpected(v.error());
  // No coercion: a number where a string is wanted gives "invalid type: integer `5`, expected a
  // string".
  if (auto s = (*v)->as_string()) return *s;
  return std::unexpected(wrong_type(args, key, **v, "a string"));
}

std::expected<bool, std::string> bool_arg(const Args& args, std::string_view key) {
  auto v = member(args, key);
  if (!v) return std::unexpected(v.error());
  if (auto b = (*v)->as_bool()) return *b;
  return std::unexpected(wrong_type(args, key, **v, "a boolean"));
}

// A variant comes either as a bare string, "b", or as a one-key object with a null value, {"b":
// null}. Both return the index of "b" in `names`, here 1 for {"a","b"}. An unknown "c" lists the
// choices as "`a`, `b`".
std::expected<std::size_t, std::string> enum_arg(const Args& args, std::string_view key,
                                                 std::span<const std::string_view> names) {
  auto v = member(args, key);
  if (!v) return std::unexpected(v.error());
  const std::string* name = (*v)->as_string();
  if (auto object = (*v)->as_object()) {
    if (object->size() != 1)
      return std::unexpected(wrong_type(args, key, **v, "map with a single key"));
    // The error describes the inner value, not the whole object.
    if (!object->front().second.is_null())
      return std::unexpected(wrong_type(args, key, object->front().second, "unit variant"));
    name = &object->front().first;
  }
  // Numbers, booleans, arrays and null end up here.
  if (!name) return std::unexpected(wrong_type(args, key, **v, "string or map"));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (*name == names[i]) return i;
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return std::unexpected(invalid_args(args.command, key, fmt::format("unknown variant `{}`, expected one of {}", *name, expected)));
}

}  // namespace fernwick_desktop::command_args
