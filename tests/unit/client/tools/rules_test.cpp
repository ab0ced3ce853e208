// The pure rules of host tools: schema validation, the flag parser, the
// binding policy and its patterns, paths, names and the help payloads.
#include <gtest/gtest.h>

#include "client/tools/tool_commands.hpp"
#include "client/tools/tool_schema.hpp"

namespace korvane::client {
namespace {

using nlohmann::json;

// One row of the table below; an empty `violation` means the validator must accept the value.
struct SchemaCase {
  const char* schema;
  // How the number is made matters: `json::parse("2")` is stored unsigned, as are the numbers of a
  // parsed schema, while a C++ literal 2 is stored signed. The enum row that must match uses the
  // parsed form.
  json value;
  std::optional<ToolInputSchemaViolation> violation;
};

// Arguments go in the order path, expected, got; all three are strings, so a swapped pair still
// compiles and shows up only as a failing row.
ToolInputSchemaViolation v(std::string path, std::string expected, std::string got) {
  return {std::move(path), std::move(expected), std::move(got)};
}

// Pins both the verdict and the exact wording of a violation. Whether a number is an integer goes
// by value (2.0 passes, 2.5 is reported as "number"), but enum and const are stricter: 1.0 does
// not match 1. Plain `==` on nlohmann values holds those two equal, so a validator relying on it
// would fail these rows.
TEST(ToolSchema, Rules) {
  // Two good names and then a number, so that the violation has to carry the zero-based index of
  // the third element, `$.items[2].name`.
  const json items = json::parse(R"({"items":[{"name":"a"},{"name":"b"},{"name":3}]})");
  const SchemaCase cases[] = {
      {"{}", json::array({1, "x"}), std::nullopt},
      {"null", 5, std::nullopt},
      {R"({"type":"object"})", json::object(), std::nullopt},
      {R"({"type":"object"})", json::array(), v("$", "object", "array")},
      {R"({"type":"integer"})", 2.5, v("$", "integer", "number")},
      {R"({"type":"integer"})", 2.0, std::nullopt},
      {R"({"type":"integer"})", "2", v("$", "integer", "string")},
      {R"({"enum":[1,2]})", 1.0, v("$", "one of 1, 2", "integer")},
      {R"({"enum":[1,2]})", json::parse("2"), std::nullopt},
      {R"({"enum":["fast","slow"]})", "x", v("$", "one of \"fast\", \"slow\"", "string")},
      {R"({"const":{"a":1}})", json::parse(R"({"a":1.0})"), v("$", "constant {\"a\":1}", "object")},
      {R"({"type":["string","null"]})", json::parse("5"), v("$", "string", "integer")},
      {R"({"type":["string","null"]})", nullptr, std::nullopt},
      {R"({"type":[]})", true, v("$", "", "boolean")},
      {R"({"type":[1]})", true, v("$", "", "boolean")},
      {R"({"anyOf":[]})", 1, v("$", "anyOf branch ()", "integer")},
      {R"({"oneOf":[{},{}]})", 1, std::nullopt},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", 1, v("$", "string", "integer")},
      {R"({"anyOf":{"type":"string"},"type":"integer"})", "a", v("$", "integer", "string")},
      {R"({"enum":["a"],"type":"integer"})", "a", std::nullopt},
      {R"({"type":"string","minLength":5})", "h\u00e9llo", std::nullopt},
      {R"({"type":"string","minLength":6})", "h\u00e9llo", v("$", "string with minLength 6", "string length 5")},
      {R"({"type":"string","minLength":5.0})", "a", std::nullopt},
      {R"({"type":"string","maxLength":2})", "abc", v("$", "string with maxLength 2", "string length 3")},
      {R"({"type":"array","minItems":2})", json::array({1}), v("$", "array with minItems 2", "array length 1")},
      {R"({"type":"array","maxItems":0})", json::array({1}), v("$", "array with maxItems 0", "array length 1")},
      {R"({"type":"array","items":[{"type":"string"}]})", json::array({1}), std::nullopt},
      {R"({"required":["name"],"properties":{"name":{"type":"string"}}})", json::object(),
       v("$.name", "string", "missing value")},
      {R"({"type":"object","required":["name"]})", json::object(), v("$.name", "required value", "missing value")},
      {R"({"type":"object","required":[1,"n"]})", json::object(), v("$.n", "required value", "missing value")},
      {R"({"additionalProperties":false})", json::parse(R"({"b":1,"a":2})"), v("$.a", "no additional properties", "integer")},
      {R"({"additionalProperties":{"type":"string"}})", json::parse(R"({"a":2})"), v("$.a", "string", "integer")},
      {R"({"properties":{"items":{"type":"array","items":{"properties":{"name":{"type":"string"}}}}}})", items,
       v("$.items[2].name", "string", "integer")},
      {R"({"type":"number","exclusiveMaximum":10})", 10, v("$", "number < 10", "10")},
      {R"({"type":"number","exclusiveMaximum":true})", 10, std::nullopt},
      {R"({"type":"integer","minimum":1})", 0, v("$", "integer >= 1", "0")},
      {R"({"type":"number","maximum":2.5})", 3.0, v("$", "number <= 2.5", "3.0")},
      {R"({"type":"number","exclusiveMinimum":1e20})", 1, v("$", "number > 100000000000000000000", "1")},
      {R"({"type":"number","minimum":0.000001})", 0, v("$", "number >= 0.000001", "0")},
      {R"({"type":"Integer"})", "x", std::nullopt},
      {R"({"type":"boolean"})", nullptr, v("$", "boolean", "null")},
      {R"({"type":"null"})", 0, v("$", "null", "integer")},
  };
  for (const auto& c : cases) {
    // Every row fails through the same expectation, so the trace is what tells which schema and
    // value were at fault.
    SCOPED_TRACE(std::string(c.schema) + " with " + c.value.dump());
    // The path passed in is the root to which nested steps are appended, which is why the expected
    // paths begin with `$`. Comparing the optionals checks acceptance and wording at once.
    EXPECT_EQ(validate_tool_input_at_path(json::parse(c.schema), c.value, "$"), c.violation);
  }
}

TEST(ToolSchema, DescribesValuesAndSchemas) {
  EXPECT_EQ(describe_value(3), "integer");
  EXPECT_EQ(describe_value(-3), "integer");
  // The description goes by value and not by storage: 3.0 is held as a float and still reads as an
  // integer, in line with the validator accepting 2.0 for `integer`.
  EXPECT_EQ(describe_value(3.0), "integer");
  EXPECT_EQ(describe_value(3.5), "number");
  // Entries of a type list that are not strings are left out, so the 1 leaves no gap between "a"
  // and "b".
  EXPECT_EQ(describe_expected(json::parse(R"({"type":["a",1,"b"]})")), "a | b");
  EXPECT_EQ(describe_expected(json::parse(R"({"required":[]})")), "object");
  // An empty `anyOf` is described as "value" here, although the validator words its own violation
  // for the same schema as "anyOf branch ()".
  EXPECT_EQ(describe_expected(json::parse(R"({"anyOf":[]})")), "value");
  EXPECT_EQ(compact_json(json::parse(R"({"b":[1, 2],"a":null})")), R"({"a":null,"b":[1,2]})");
  // A lone 0xff byte is not UTF-8, and nlohmann's `dump` throws on it by default; the helper has
  // to return a fixed text instead, since it serves to build messages.
  EXPECT_EQ(compact_json(json("\xff")), "<invalid json>");
}

// Shared by the flag table and the help payloads. The payload test picks flags by position in key
// order (flags, maxDepth, mode, name, query, ...), so a property added here can shift its indexes
// 1 and 4. `mode` has an empty schema and takes its value as a string.
const json kFlagSchema = json::parse(R"({
  "properties": {
    "maxDepth": {"type": "integer"},
    "verbose": {"type": "boolean"},
    "tag": {"type": "array"},
    "flags": {"type": "array", "items": {"type": "boolean"}},
    "sizes": {"type": "array", "items": {"type": "number"}},
    "name": {"type": "string"},
    "query": {"type": "string"},
    "mode": {}
  },
  "required": ["query"]
})");

// Errors met while reading the arguments come before the check for required flags: `--no-max-depth
// 1` is an unknown flag even though `--query` is missing too.
TEST(ToolFlags, Table) {
  struct Case {
    std::vector<std::string> args;
    std::expected<json, std::string> out;
  };
  auto ok = [](const char* text) { return std::expected<json, std::string>(json::parse(text)); };
  // `std::unexpect` is needed because json can be built from a string: without it the text would
  // become a successful JSON string value.
  auto err = [](std::string text) { return std::expected<json, std::string>(std::unexpect, std::move(text)); };
  // A plain boolean flag takes no value, so the "true" after `--verbose` is left over as a
  // positional argument. A flag that needs a value takes the next argument whatever it looks like:
  // in `--name --query` the name is "--query" and the query is missing. Repeats append for arrays,
  // while for other types the last one wins. On the limits of a double, 0.001e312 is 1e309, above
  // the largest of about 1.8e308, and 1000e-330 is 1e-327, below the smallest subnormal of about
  // 4.9e-324, so it reads as 0.
  const Case cases[] = {
      {{"--query", "q", "--max-depth", "3"}, ok(R"({"maxDepth":3.0,"query":"q"})")},
      {{"--query", "q", "--max-depth"}, err("Flag --max-depth requires a value")},
      {{"--query", "q", "--max-depth", "x"}, err("Flag --max-depth expects a number, got \"x\"")},
      {{"--query", "q", "--max-depth", "inf"}, err("Flag --max-depth expects a finite number, got \"inf\"")},
      {{"--query", "q", "--max-depth", " 3"}, err("Flag --max-depth expects a number, got \" 3\"")},
      {{"--query", "q", "--max-depth", "+1.5e1"}, ok(R"({"maxDepth":15.0,"query":"q"})")},
      // Too large for a double is not finite; too small reads as 0.
      {{"--query", "q", "--max-depth", "1e400"}, err("Flag --max-depth expects a finite number, got \"1e400\"")},
      {{"--query", "q", "--max-depth", "-1e999"}, err("Flag --max-depth expects a finite number, got \"-1e999\"")},
      {{"--query", "q", "--max-depth", "0.001e312"}, err("Flag --max-depth expects a finite number, got \"0.001e312\"")},
      {{"--query", "q", "--max-depth", "1e-400"}, ok(R"({"maxDepth":0.0,"query":"q"})")},
      {{"--query", "q", "--max-depth", "1000e-330"}, ok(R"({"maxDepth":0.0,"query":"q"})")},
      {{"--query", "q", "--verbose"}, ok(R"({"query":"q","verbose":true})")},
      {{"--query", "q", "--no-verbose"}, ok(R"({"query":"q","verbose":false})")},
      {{"--query", "q", "--verbose", "true"}, err("Unexpected positional argument: \"true\"")},
      {{"--no-max-depth", "1"}, err("Unknown flag: --no-max-depth")},
      {{"--tag", "a", "--query", "q", "--tag", "b"}, ok(R"({"query":"q","tag":["a","b"]})")},
      {{"--flags", "yes"}, err("Flag --flags expects a boolean value, got \"yes\"")},
      {{"--flags", "true", "--query", "q"}, ok(R"({"flags":[true],"query":"q"})")},
      {{"--sizes", "x"}, err("Flag --sizes expects a number value, got \"x\"")},
      {{"--sizes", "nan"}, err("Flag --sizes expects a finite number value, got \"nan\"")},
      {{"--sizes", "1e400"}, err("Flag --sizes expects a finite number value, got \"1e400\"")},
      {{"--name=x"}, err("Unknown flag: --name=x")},
      {{"--name", "--query"}, err("Missing required flag: --query")},
      {{"--query", "a", "--query", "b", "--mode", "m"}, ok(R"({"mode":"m","query":"b"})")},
      {{"-q"}, err("Unexpected positional argument: \"-q\"")},
      {{"-"}, err("Unexpected positional argument: \"-\"")},
      {{"--"}, err("Unknown flag: --")},
      {{"--no-"}, err("Unknown flag: --no-")},
      {{}, err("Missing required flag: --query")},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto out = parse_tool_argv(kFlagSchema, c.args);
    // The outcomes must agree before either side is dereferenced, as reading the wrong half of an
    // `expected` is undefined. The message prints whichever half the parser gave.
    ASSERT_EQ(out.has_value(), c.out.has_value()) << (out ? out->dump() : out.error());
    if (out) {
      // Compared as text because `==` on json holds 3 and 3.0 equal, which would hide a change in
      // how numbers are stored.
      EXPECT_EQ(out->dump(), c.out->dump());
    } else {
      EXPECT_EQ(out.error(), c.out.error());
    }
  }
  // Integer flags arrive as floats.
  EXPECT_TRUE((*parse_tool_argv(kFlagSchema, {"--query", "q", "--max-depth", "3"}))["maxDepth"].is_number_float());
}

TEST(ToolNames, KebabAndPaths) {
  EXPECT_EQ(camel_to_kebab("maxDepth"), "max-depth");
  // Each ASCII capital is split off by itself, so a run of capitals is not kept together as one
  // word; a leading capital gets no dash.
  EXPECT_EQ(camel_to_kebab("URLPath"), "u-r-l-path");
  EXPECT_EQ(camel_to_kebab("Name"), "name");
  EXPECT_EQ(camel_to_kebab("dry_run"), "dry_run");
  // Letters outside ASCII pass through untouched, neither lowered nor split.
  EXPECT_EQ(camel_to_kebab("\u00c9t\u00e9"), "\u00c9t\u00e9");
  EXPECT_EQ(normalize_guest_path("/work/./a/../b"), "/work/b");
  // A `..` at the root has nothing to remove and stays at the root, so a guest path cannot climb
  // above it.
  EXPECT_EQ(normalize_guest_path("/../x"), "/x");
  EXPECT_EQ(normalize_guest_path("/"), "/");
  // A relative path stays relative; no working directory is put in front of it.
  EXPECT_EQ(normalize_guest_path("a//b"), "a/b");
  EXPECT_EQ(normalize_guest_path("/work/sub/../x.json"), "/work/x.json");
}

// Sets the `binding` scope alone and leaves the others at their defaults. The scope may be a bare
// mode or a set of rules, and the test below passes both.
Permissions binding(PatternPermissions scope) {
  Permissions p;
  p.binding = std::move(scope);
  return p;
}

TEST(ToolBinding, PolicyAndPatterns) {
  using Rules = RulePermissions<PatternPermissionRule>;
  EXPECT_EQ(tool_permission_mode(std::nullopt, "a:b"), PermissionMode::Allow);
  EXPECT_EQ(tool_permission_mode(Permissions{}, "a:b"), PermissionMode::Allow);
  EXPECT_EQ(tool_permission_mode(binding(PermissionMode::Deny), "a:b"), PermissionMode::Deny);
  // A rule set without a default mode denies whatever no rule matches, unlike an absent `binding`
  // scope, which allows.
  EXPECT_EQ(tool_permission_mode(binding(Rules{}), "a:b"), PermissionMode::Deny);
  // The last matching rule decides. "search:query" matches both rules and ends as Allow; "fs:read"
  // matches just the first and stays denied.
  Rules last_wins{std::nullopt,
                  {{PermissionMode::Deny, std::nullopt, std::vector<std::string>{"*"}},
                   {PermissionMode::Allow, std::nullopt, std::vector<std::string>{"search:*"}}}};
  EXPECT_EQ(tool_permission_mode(binding(last_wins), "search:query"), PermissionMode::Allow);
  EXPECT_EQ(tool_permission_mode(binding(last_wins), "fs:read"), PermissionMode::Deny);
  // None of these three denials applies to "a:b": one names another operation, and an empty list
  // matches nothing, unlike an absent one, which does not restrict. The default Allow therefore
  // stands until a rule with "*" is appended.
  Rules ops{PermissionMode::Allow,
            {{PermissionMode::Deny, std::vector<std::string>{"read"}, std::nullopt},
             {PermissionMode::Deny, std::vector<std::string>{}, std::nullopt},
             {PermissionMode::Deny, std::nullopt, std::vector<std::string>{}}}};
  EXPECT_EQ(tool_permission_mode(binding(ops), "a:b"), PermissionMode::Allow);
  ops.rules.push_back({PermissionMode::Deny, std::vector<std::string>{"*"}, std::nullopt});
  EXPECT_EQ(tool_permission_mode(binding(ops), "a:b"), PermissionMode::Deny);

  // A star inside a pattern stops at the colon, so `s*y` cannot span "search:query" while `s**y`
  // can. A star at the end takes all that is left, colon included (`sea*`), and may also match
  // nothing (`search:query*`).
  const std::pair<const char*, bool> patterns[] = {
      {"search:*", true}, {"*:query", true}, {"s*y", false},   {"s**y", true},     {"*", true},
      {"**", true},       {"sea*", true},    {"search:query", true}, {"search:q", false}, {"*:*", true},
      {"s*:q*y", true},   {"x*", false},     {"search:query*", true}, {"*search", false},
  };
  for (const auto& [pattern, matches] : patterns)
    EXPECT_EQ(tool_pattern_matches(pattern, "search:query"), matches) << pattern;
}

TEST(ToolPayloads, HelpAndListings) {
  // One tool with the full flag schema and one with an empty schema, so that both a filled and an
  // empty flag list are covered.
  ToolKit kit{"search", "Search things",
              {{"query", "Run a query", kFlagSchema, nullptr, std::nullopt},
               {"plain", "No flags", json::object(), nullptr, std::nullopt}}};
  EXPECT_EQ(usage_payload().dump(),
            R"({"usage":"korvane <command>: list-tools [toolkit], <toolkit> --help, or <toolkit> <tool> ..."})");
  // Object keys come out sorted, but the tools keep the kit's own order: "query" stays before
  // "plain".
  EXPECT_EQ(list_toolkits_payload({kit}).dump(),
            R"({"toolkits":[{"description":"Search things","name":"search","tools":["query","plain"]}]})");
  EXPECT_EQ(describe_tool_flag_type(json::parse(R"({"type":"array","items":{"type":"number"}})")), "number[]");
  EXPECT_EQ(describe_tool_flag_type(json::parse(R"({"type":"array"})")), "string[]");
  EXPECT_EQ(describe_tool_flag_type(json::parse(R"({"type":"string","enum":["fast","slow"]})")), "fast|slow");
  // Only an enum of strings is turned into a list of choices; with a number in it the description
  // falls back to the declared type.
  EXPECT_EQ(describe_tool_flag_type(json::parse(R"({"type":"string","enum":[1]})")), "string");
  EXPECT_EQ(describe_tool_flag_type(json::object()), "string");
  auto tool = describe_tool_payload(kit, "query");
  ASSERT_TRUE(tool);
  EXPECT_EQ((*tool)["flags"][1].dump(), R"({"name":"--max-depth","required":false,"type":"integer"})");
  EXPECT_EQ((*tool)["flags"][4].dump(), R"({"name":"--query","required":true,"type":"string"})");
  // The key must be present even when there is nothing to show: for a missing key `operator[]`
  // would insert null, which is not equal to an empty array.
  EXPECT_EQ((*tool)["examples"], json::array());
  EXPECT_EQ(describe_tool_payload(kit, "nope").error(), "No tool \"nope\" in toolkit \"search\". Available: query, plain");
  // The list of names is built from the kits as given, without removing duplicates.
  EXPECT_EQ(describe_toolkit_payload({kit, kit}, "x").error(), "No toolkit \"x\". Available: search, search");
  EXPECT_EQ((*describe_toolkit_payload({kit}, "search"))["tools"]["plain"].dump(),
            R"({"description":"No flags","flags":[]})");
}

TEST(ToolCommands, CommandInput) {
  EXPECT_TRUE(parse_host_command_callback_input(json::parse(R"({"type":"command","command":"korvane","cwd":"/"})")));
  // The type is compared with case, so "Command" is refused. The next lines show that `cwd` is
  // required, while `args` may be absent but must hold strings when given.
  EXPECT_FALSE(parse_host_command_callback_input(json::parse(R"({"type":"Command","command":"korvane","cwd":"/"})")));
  EXPECT_FALSE(parse_host_command_callback_input(json::parse(R"({"type":"command","command":"korvane"})")));
  EXPECT_FALSE(parse_host_command_callback_input(json::parse(R"({"type":"command","command":"k","cwd":"/","args":[1]})")));
  // Input that is not an object is refused through the return value and must not throw.
  EXPECT_FALSE(parse_host_command_callback_input(json::array()));
}

}  // namespace
}  // namespace korvane::client
