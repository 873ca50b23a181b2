// Reading a page command's arguments: the argument object as the page sent
// it, read by key, with the invalid-arguments texts pages get back (they
// name the command and the key, then what was wrong).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "json.h"

namespace fernwick_desktop::command_args {

// "invalid args `{key}` for command `{command}`: {why}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view why);

struct Args {
  std::string command;
  json::Value object;
};

// The argument object; anything else is "invalid args for command `{command}`".
std::expected<Args, std::string> parse_args(std::string_view command, std::string_view args_json);

std::expected<std::string, std::string> string_arg(const Args& args, std::string_view key);
std::expected<bool, std::string> bool_arg(const Args& args, std::string_view key);

// An enumeration: the JSON string of one of `names`, or an object whose one
// key is that name and whose value is null. Answers the name's index.
std::expected<std::size_t, std::string> enum_arg(const Args& args, std::string_view key,
                                                 std::span<const std::string_view> names);

}  // namespace fernwick_desktop::command_args
