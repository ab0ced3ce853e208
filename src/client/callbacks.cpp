#include "client/callbacks.hpp"

#include "client/config_services.hpp"
#include "client/registries.hpp"
#include "client/scopes.hpp"
#include "vm-config/json_record.hpp"

namespace korvane::client {

namespace {

protocol::SidecarResponsePayload js_answer(std::string call_id, std::optional<std::string> result,
                                           std::optional<std::string> error) {
  return protocol::JsBridgeResultResponse{std::move(call_id), std::move(result), std::move(error)};
}

}  // namespace

transport::WireCallback js_bridge_call_callback() {
  return transport::make_wire_callback(
      [](protocol::SidecarRequestPayload payload, protocol::OwnershipScope scope) {
        return run_js_bridge_callback(std::move(payload), std::move(scope));
      });
}

boost::asio::awaitable<transport::WireCallbackResult> run_js_bridge_callback(protocol::SidecarRequestPayload payload,
                                                                           protocol::OwnershipScope scope) {
  if (std::holds_alternative<protocol::ExtEnvelope>(payload))
    co_return js_answer("unknown", std::nullopt, "js-bridge callback received an extension request");
  if (std::holds_alternative<protocol::HostCallbackRequest>(payload))
    co_return js_answer("unknown", std::nullopt, "js-bridge callback received a host callback request");
  auto& request = std::get<protocol::JsBridgeCallRequest>(payload);

  // Guest-supplied JSON: read with the nesting limit of every outside parser.
  auto args = vmconfig::json::read_text(request.args, [](vmconfig::json::Reader& r) {
    return decode(r, vmconfig::json::Tag<nlohmann::json>{});
  });
  if (!args) co_return js_answer(request.call_id, std::nullopt, "Invalid js_bridge args: " + args.error().text());

  std::shared_ptr<JsBridgeCallback> handler;
  if (auto key = wire_ownership_session_key(scope))
    handler = session_js_bridge_callbacks().find(*key).value_or(nullptr);
  if (!handler)
    co_return js_answer(request.call_id, std::nullopt, "No js_bridge callback registered for sidecar session");

  auto call = SidecarJsBridgeCall{request.call_id, std::move(request.mount_id), std::move(request.operation),
                                  std::move(*args)};
  auto answer = co_await handler->call(std::move(call));
  if (!answer) co_return js_answer(request.call_id, std::nullopt, std::move(answer.error()));
  if (!*answer) co_return js_answer(request.call_id, std::nullopt, std::nullopt);
  try {
    co_return js_answer(request.call_id, (*answer)->dump(), std::nullopt);
  } catch (const nlohmann::json::exception& e) {
    co_return js_answer(request.call_id, std::nullopt, std::string("Invalid js_bridge result: ") + e.what());
  }
}

}  // namespace korvane::client
