/*
 * Checks the pure text helpers behind a session's instructions: joining the caller's text with the
 * tool reference, deriving flag names and types from a tool's JSON schema, and rendering the
 * reference itself. Nothing here needs a runtime or a VM.
 */
#include <gtest/gtest.h>

#include "client/acp/instructions.hpp"

namespace korvane::client::session {
namespace {

TEST(Instructions, CombineTrimsAndJoins) {
  // Trimming covers Unicode white space such as U+3000. A part that is blank after it is dropped
  // along with the separator.
  EXPECT_EQ(combine_instructions(std::string(" \u3000\n"), "  tools\n"), "tools");
  EXPECT_EQ(combine_instructions(std::string("mine "), "tools"), "mine\n\ntools");
  EXPECT_EQ(combine_instructions(std::nullopt, "\t"), std::nullopt);
  EXPECT_EQ(combine_instructions(std::string(" "), ""), std::nullopt);
}

TEST(Instructions, CamelToKebab) {
  EXPECT_EQ(camel_to_kebab("readTextFile"), "read-text-file");
  // Each ASCII capital starts a new word, except that no dash is put in front of the first. Other
  // characters pass unchanged.
  EXPECT_EQ(camel_to_kebab("ABC"), "a-b-c");
  EXPECT_EQ(camel_to_kebab("Word"), "word");
  EXPECT_EQ(camel_to_kebab("\u00e9tatX"), "\u00e9tat-x");
}

TEST(Instructions, FlagTypes) {
  using nlohmann::json;
  EXPECT_EQ(describe_tool_flag_type(json{{"type", "array"}, {"items", {{"type", "number"}}}}), "number[]");
  EXPECT_EQ(describe_tool_flag_type(json{{"type", "array"}}), "string[]");
  // Only the strings of an enum are listed. If none are left, as in the next case, the plain type
  // is used.
  EXPECT_EQ(describe_tool_flag_type(json{{"type", "string"}, {"enum", {"a", 1, "b"}}}), "a|b");
  EXPECT_EQ(describe_tool_flag_type(json{{"type", "string"}, {"enum", {1}}}), "string");
  EXPECT_EQ(describe_tool_flag_type(json::object()), "string");
  EXPECT_EQ(describe_tool_flag_type(json{{"type", 3}}), "string");
  EXPECT_EQ(describe_tool_flag_type(json{{"type", "integer"}}), "integer");
}

TEST(Instructions, HostToolReference) {
  EXPECT_EQ(build_host_tool_reference({}), "");
  ToolKit fs{"fs", "Files.", {}};
  // The flags come out in key order, so maxDepth precedes path whatever order they are written in.
  // path is required and loses its brackets, and the 7 in the required list is ignored.
  fs.tools.push_back(HostTool{"list", "Lists.",
                              nlohmann::json{{"properties", {{"path", {{"type", "string"}}}, {"maxDepth", {{"type", "integer"}}}}},
                                             {"required", {"path", 7}}},
                              nullptr, std::nullopt});
  ToolKit empty{"none", "", {}};
  EXPECT_EQ(build_host_tool_reference({fs, empty}),
            "## Available Host Tools\n\n"
            "Run `korvane list-tools` to see all available tools.\n\n"
            "### fs\n\nFiles.\n\n"
            "- `korvane-fs list [--max-depth <integer>] --path <string>` \u2014 Lists.\n\n"
            "Run `korvane-fs <tool> --help` for details.\n\n"
            "### none\n\n\n\n\n"
            "Run `korvane-none <tool> --help` for details.\n");
}

}  // namespace
}  // namespace korvane::client::session
