// The "js_bridge_call" callback: payloads of other kinds, bad arguments, a
// session without a handler, and the three answers of a handler.
#include "fixture.hpp"

#include "client/core/callbacks.hpp"
#include "client/core/registries.hpp"
#include "client/core/scopes.hpp"

namespace korvane::client::testing {
namespace {

struct Bridge : JsBridgeCallback {
  std::expected<std::optional<nlohmann::json>, std::string> answer;
  SidecarJsBridgeCall seen;
  boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> call(SidecarJsBridgeCall c) override {
    seen = std::move(c);
    // Returns a copy, so the same answer stays available for further calls.
    co_return answer;
  }
};

TEST(JsBridgeCallback, AnswersEveryRequest) {
  rt::Runtime runtime(2);
  auto bridge = std::make_shared<Bridge>();
  const std::string key = sidecar_session_key("conn-js", "sess-js");
  // The callback finds its handler through this shared registry, so the entry has to be in place
  // before the calls that expect an answer.
  ASSERT_TRUE(session_js_bridge_callbacks().insert(key, bridge));
  auto callback = js_bridge_call_callback();
  // Runs one request to its end. Even a refused request must yield a response: failures travel in
  // its error field, not as a failed call.
  auto answer = [&](protocol::SidecarRequestPayload p, protocol::OwnershipScope s) {
    auto r = run(runtime, (*callback)(std::move(p), std::move(s)));
    EXPECT_TRUE(r.has_value());
    return std::get<protocol::JsBridgeResultResponse>(r.value());
  };
  using R = protocol::JsBridgeResultResponse;
  // The handler is registered by connection and session alone, so any VM name in that session
  // reaches it.
  auto vm_scope = wire_vm_ownership("conn-js", "sess-js", "any-vm");
  auto call = [](std::string args) { return protocol::JsBridgeCallRequest{"c1", "root", "stat", std::move(args)}; };

  // Payloads of another kind are answered with the call id "unknown" instead of being dropped.
  EXPECT_EQ(answer(protocol::ExtEnvelope{"ns", {}}, vm_scope),
            (R{"unknown", std::nullopt, "js-bridge callback received an extension request"}));
  EXPECT_EQ(answer(protocol::HostCallbackRequest{}, vm_scope),
            (R{"unknown", std::nullopt, "js-bridge callback received a host callback request"}));
  EXPECT_TRUE(answer(call("{"), vm_scope).error->starts_with("Invalid js_bridge args: "));
  // Deeper than the nesting limit of outside JSON.
  EXPECT_TRUE(answer(call(std::string(200, '[') + std::string(200, ']')), vm_scope)
                  .error->starts_with("Invalid js_bridge args: "));
  // Expected whenever no handler matches: a scope without a session, the right session under
  // another connection, or a removed entry.
  const R none{"c1", std::nullopt, "No js_bridge callback registered for sidecar session"};
  EXPECT_EQ(answer(call("{}"), wire_connection_ownership("conn-js")), none);
  EXPECT_EQ(answer(call("{}"), wire_session_ownership("other-conn", "sess-js")), none);

  bridge->answer = nlohmann::json{{"size", 3}};
  // The handler's JSON goes back as serialized text, while the argument text reached it already
  // parsed.
  EXPECT_EQ(answer(call(R"({"path":"/"})"), vm_scope), (R{"c1", R"({"size":3})", std::nullopt}));
  EXPECT_EQ(bridge->seen.args, (nlohmann::json{{"path", "/"}}));
  EXPECT_EQ(bridge->seen.mount_id, "root");
  // No value is a success without a result, so both result and error stay empty.
  bridge->answer = std::nullopt;
  EXPECT_EQ(answer(call("{}"), wire_session_ownership("conn-js", "sess-js")), (R{"c1", std::nullopt, std::nullopt}));
  // The handler's error text is passed on unchanged.
  bridge->answer = std::unexpected("EIO: broken");
  EXPECT_EQ(answer(call("{}"), vm_scope), (R{"c1", std::nullopt, "EIO: broken"}));
  // The test still owns the handler, so this shows that the lookup depends on the registry entry,
  // not on the object's lifetime.
  session_js_bridge_callbacks().remove(key);
  EXPECT_EQ(answer(call("{}"), vm_scope), none);
}

}  // namespace
}  // namespace korvane::client::testing
