// Reading page command arguments and the texts pages get for bad ones.
#include "command_args.h"

#include <gtest/gtest.h>

namespace fernwick_desktop::command_args {
namespace {

// The variants in the order enum_arg numbers them, so "installFernwick" is index 2.
constexpr std::string_view kFixes[] = {"start", "installService", "installFernwick", "retry", "feedback"};

// A variant is accepted as a string or as a map with a single key whose value is null. Every error
// reads "invalid args `<key>` for command `<command>`: …", with the command name taken from
// parse_args. An unknown name lists every variant in kFixes order.
TEST(CommandArgs, EnumerationsByNameOrSingleKeyMap) {
  struct Case {
    std::string json;
    std::optional<std::size_t> index;
    std::string error;
  } cases[] = {
      {R"({"fix":"installFernwick"})", 2, ""},
      {R"({"fix":{"installFernwick":null}})", 2, ""},
      {R"({"fix":"install"})", std::nullopt,
       "invalid args `fix` for command `fix`: unknown variant `install`, expected one of `start`, `installService`, "
       "`installFernwick`, `retry`, `feedback`"},
      {R"({"fix":{"start":null,"retry":null}})", std::nullopt,
       "invalid args `fix` for command `fix`: invalid type: map, expected map with a single key"},
      {R"({"fix":{}})", std::nullopt,
       "invalid args `fix` for command `fix`: invalid type: map, expected map with a single key"},
      {R"({"fix":{"start":1}})", std::nullopt,
       "invalid args `fix` for command `fix`: invalid type: integer `1`, expected unit variant"},
      {R"({"fix":5})", std::nullopt, "invalid args `fix` for command `fix`: invalid type: integer `5`, expected string or map"},
      {R"({"fix":null})", std::nullopt, "invalid args `fix` for command `fix`: invalid type: null, expected string or map"},
      {R"({})", std::nullopt, "invalid args `fix` for command `fix`: missing required key fix"},
  };
  for (const auto& c : cases) {
    // parse_args accepts any JSON object here, even the empty one; complaints about the key come
    // later from enum_arg.
    auto args = parse_args("fix", c.json);
    ASSERT_TRUE(args) << c.json;
    auto got = enum_arg(*args, "fix", kFixes);
    if (c.index) {
      EXPECT_EQ(got, *c.index) << c.json;
    } else {
      EXPECT_EQ(got, std::unexpected(c.error)) << c.json;
    }
  }
}

TEST(CommandArgs, StringsBooleansAndTheObjectItself) {
  // string_arg and bool_arg check the JSON type and convert nothing: "yes" is not a boolean and
  // true is not a string. The error quotes the value it found.
  auto args = *parse_args("desktop_set_pref", R"({"name":"notifications","value":"yes","n":true})");
  EXPECT_EQ(string_arg(args, "name"), "notifications");
  EXPECT_EQ(bool_arg(args, "n"), true);
  EXPECT_EQ(bool_arg(args, "value"),
            std::unexpected(std::string(
                "invalid args `value` for command `desktop_set_pref`: invalid type: string \"yes\", expected a boolean")));
  EXPECT_EQ(string_arg(args, "n"),
            std::unexpected(std::string(
                "invalid args `n` for command `desktop_set_pref`: invalid type: boolean `true`, expected a string")));
  // A non-object and truncated JSON both get one generic text that names only the command.
  EXPECT_EQ(parse_args("fix", "[]"), std::unexpected(std::string("invalid args for command `fix`")));
  EXPECT_EQ(parse_args("fix", "{"), std::unexpected(std::string("invalid args for command `fix`")));
}

}  // namespace
}  // namespace fernwick_desktop::command_args
