/*
 * Reads ACP session records from JSON text and compares what is kept, what is refused and how the
 * records are written back. Text passes through node() into a json::Node, a reader turns that into
 * an optional record, and the written text is compared whole, so the order of keys counts. The
 * readers tested here report a wrong shape with an empty result. The last two cases cover the
 * one-answer rule of permission replies and the limits of the outside JSON parser.
 */
#include <gtest/gtest.h>

#include "client/acp/session_types.hpp"

namespace korvane::client {
namespace {

// Text that does not parse marks the test as failed, yet an empty node comes back so that the case
// can run on.
json::Node node(std::string_view text) {
  auto n = read_outside_json(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n ? std::move(*n) : json::Node{};
}

TEST(SessionTypes, AgentInfoNeedsANameAndDropsNullOptionals) {
  EXPECT_FALSE(read_agent_info(node(R"({"title":"t"})")));
  auto info = read_agent_info(node(R"({"name":"a","title":null,"zeta":1,"alpha":null})"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->title);
  // The known name comes first and the unknown keys follow in sorted order, although zeta came
  // before alpha in the input. A null is dropped for the known title but kept for the unknown
  // alpha.
  EXPECT_EQ(info->serialize(), R"({"name":"a","alpha":null,"zeta":1})");
  // A repeated key makes the whole record unreadable.
  EXPECT_FALSE(read_agent_info(node(R"({"name":"a","name":"b"})")));
  EXPECT_FALSE(read_agent_info(node(R"({"name":5})")));
}

TEST(SessionTypes, CapabilitiesKeepUnknownKeysAfterTheFlags) {
  // The flag's key is not toolCalls, so tool_calls stays unset and the pair is written back as an
  // unknown key.
  auto caps = read_agent_capabilities(node(R"({"toolCalls":true,"permissions":true,"bogus":[1]})"));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->permissions, true);
  EXPECT_FALSE(caps->tool_calls);
  EXPECT_EQ(caps->serialize(), R"({"permissions":true,"bogus":[1],"toolCalls":true})");
  EXPECT_EQ(AgentCapabilities{}.serialize(), "{}");
  EXPECT_TRUE(AgentCapabilities{}.empty());

  auto nested = read_agent_capabilities(node(R"({"mcp_tools":false,"promptCapabilities":{"image":true,"x":2,"audio":false}})"));
  ASSERT_TRUE(nested);
  EXPECT_FALSE(nested->empty());
  EXPECT_EQ(nested->serialize(), R"({"mcp_tools":false,"promptCapabilities":{"audio":false,"image":true,"x":2}})");
  EXPECT_FALSE(read_agent_capabilities(node(R"({"permissions":"yes"})")));
}

TEST(SessionTypes, ModeStateDefaultsAndShape) {
  auto empty = read_session_mode_state(node("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, SessionModeState{});
  auto modes = read_session_mode_state(
      node(R"({"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask","icon":"?"},{"id":"code"}]})"));
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->current_mode_id, "ask");
  ASSERT_EQ(modes->available_modes.size(), 2u);
  EXPECT_EQ(modes->available_modes[0].extra.at("icon"), "?");
  EXPECT_FALSE(read_session_mode_state(node(R"({"availableModes":{}})")));
  EXPECT_FALSE(read_session_mode_state(node(R"({"availableModes":[{"name":"no id"}]})")));
  // Null is refused here, while the empty object above leaves the same field at its default.
  EXPECT_FALSE(read_session_mode_state(node(R"({"currentModeId":null})")));
}

TEST(SessionTypes, ConfigOptionsByNameOrPosition) {
  auto by_name = read_session_config_option(
      node(R"({"label":"Model","currentValue":"a","allowedValues":[["a"],["b","Bee"],{"id":"c"}],"readOnly":false})"));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->id, "");
  ASSERT_TRUE(by_name->allowed_values);
  EXPECT_EQ(by_name->allowed_values->at(0), (ConfigAllowedValue{"a", std::nullopt}));
  EXPECT_EQ(by_name->allowed_values->at(1), (ConfigAllowedValue{"b", "Bee"}));
  // Position 0 is the id, 1 the category and 4 the current value; the nulls between them are
  // accepted.
  auto by_position = read_session_config_option(node(R"(["model","llm",null,null,"x"])"));
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->id, "model");
  EXPECT_EQ(by_position->category, "llm");
  EXPECT_EQ(by_position->current_value, "x");

  EXPECT_FALSE(read_config_allowed_value(node("[]")));
  // The array form takes one or two elements, so both zero and three are refused.
  EXPECT_FALSE(read_config_allowed_value(node(R"(["a","b","c"])")));
  EXPECT_FALSE(read_session_config_option(node(R"({"allowedValues":["a"]})")));
  EXPECT_FALSE(read_session_config_option(node(R"({"id":null})")));
}

TEST(SessionTypes, WrittenRecords) {
  // Empty args and env are left out altogether, not written as [] and {}.
  EXPECT_EQ(mcp_server_json(LocalMcpServer{"run", {}, {}}).dump(), R"({"command":"run","type":"local"})");
  EXPECT_EQ(mcp_server_json(LocalMcpServer{"run", {"-v"}, {{"B", "2"}, {"A", "1"}}}).dump(),
            R"({"args":["-v"],"command":"run","env":{"A":"1","B":"2"},"type":"local"})");
  EXPECT_EQ(mcp_server_json(RemoteMcpServer{"https://x", {{"k", "v"}}}).dump(),
            R"({"headers":{"k":"v"},"type":"remote","url":"https://x"})");
  // An absent exit code is still written, as null.
  AgentExitEvent exit{"s", "echo", "p1", std::nullopt, "never", 0, 3};
  EXPECT_EQ(exit.serialize(),
            R"({"sessionId":"s","agentType":"echo","processId":"p1","exitCode":null,"restart":"never","restartCount":0,"maxRestarts":3})");
  EXPECT_EQ(permission_reply_json(PermissionReply::Always), "always");
}

TEST(SessionTypes, ResponderTakesTheFirstAnswerOnly) {
  auto [responder, answers] = PermissionResponder::create();
  // Copies share one answer: the copy's Once is taken, so the original's later Reject returns
  // false and the receiver sees Once.
  auto copy = responder;
  EXPECT_TRUE(copy.respond(PermissionReply::Once));
  EXPECT_FALSE(responder.respond(PermissionReply::Reject));
  auto got = answers.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, PermissionReply::Once);
}

TEST(SessionTypes, OutsideJsonHasANestingLimit) {
  // The brackets balance, so it is the depth of 200 that gets the text refused.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(read_outside_json(deep));
  EXPECT_FALSE(parse_outside_json("{\"a\":"));
}

}  // namespace
}  // namespace korvane::client
