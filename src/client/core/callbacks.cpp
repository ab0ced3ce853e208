/*
 * Answers the sidecar's JS bridge calls by passing them to the handler registered for the VM's
 * session. A request is checked for its kind, its argument text is parsed, the handler is looked
 * up by ownership scope and awaited, and its answer is written back as JSON text. Failures on the
 * way become answers that carry an error text.
 */
#include "client/core/callbacks.hpp"

#include "client/config/config_services.hpp"
#include "client/core/registries.hpp"
#include "client/core/scopes.hpp"
#include "util/text.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace korvane::client {

namespace {

// Callers set the result, the error or neither, but not both; neither means that the handler
// succeeded without a value.
protocol::SidecarResponsePayload js_answer(std::string call_id, std::optional<std::string> result,
                                           std::optional<std::string> error) {
  return protocol::JsBridgeResultResponse{std::move(call_id), std::move(result), std::move(error)};
}

// The answer's JSON text. A text answer (file content: megabytes of Base64)
// is written in runs; one that is not UTF-8 goes to the serializer for its
// error.
std::string result_text(const nlohmann::json& value) {
  if (!value.is_string()) return value.dump();
  const auto& text = value.get_ref<const std::string&>();
  std::string out;
  out.reserve(text.size() + 2);
  // Text that needs no escaping is copied whole between quotes: the 4 characters YWJj become 6
  // bytes, which is what the reserve allowed for.
  if (const auto run = json::plain_run(text, 0); run.end == text.size() && !run.non_ascii) {
    out.push_back('"');
    out += text;
    out.push_back('"');
    return out;
  }
  if (!util::is_valid_utf8(text)) return value.dump();
  json::JsonWriter(out).string(text);
  return out;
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
  // The two other request kinds are turned away before the std::get below, which throws if the
  // payload holds a different alternative. No call id has been read at this point, so the answer
  // says "unknown".
  if (std::holds_alternative<protocol::ExtEnvelope>(payload))
    co_return js_answer("unknown", std::nullopt, "js-bridge callback received an extension request");
  if (std::holds_alternative<protocol::HostCallbackRequest>(payload))
    co_return js_answer("unknown", std::nullopt, "js-bridge callback received a host callback request");
  auto& request = std::get<protocol::JsBridgeCallRequest>(payload);

  // Guest-supplied JSON: read with the nesting limit of every outside parser.
  auto args = json::read_text(request.args, [](json::Reader& r) -> json::Result<nlohmann::json> {
    auto node = r.buffer();
    if (!node) return std::unexpected(std::move(node.error()));
    return json::to_json(std::move(*node));  // moves file content rather than copying it
  });
  if (!args) co_return js_answer(request.call_id, std::nullopt, "Invalid js_bridge args: " + args.error().text());
  // Swapping with an empty temporary gives the buffer back at once, whereas clear() may keep its
  // capacity.
  std::string().swap(request.args);  // read: a file's content is not held twice while it is stored

  // This copy of the shared pointer keeps the handler alive across the co_await, even if its
  // registration is removed meanwhile. A scope without a session key leaves it null and gets the
  // same answer as an unregistered session.
  std::shared_ptr<JsBridgeCallback> handler;
  if (auto key = wire_ownership_session_key(scope))
    handler = session_js_bridge_callbacks().find(*key).value_or(nullptr);
  if (!handler)
    co_return js_answer(request.call_id, std::nullopt, "No js_bridge callback registered for sidecar session");

  // The call id is copied while the other members are moved, because every answer below still
  // needs it.
  auto call = SidecarJsBridgeCall{request.call_id, std::move(request.mount_id), std::move(request.operation),
                                  std::move(*args)};
  auto answer = co_await handler->call(std::move(call));
  if (!answer) co_return js_answer(request.call_id, std::nullopt, std::move(answer.error()));
  // No value differs from a JSON null: the first sends neither result nor error, the second sends
  // the result text null.
  if (!*answer) co_return js_answer(request.call_id, std::nullopt, std::nullopt);
  // dump() throws for a string that is not valid UTF-8; the catch turns that into an error answer
  // for this call.
  try {
    co_return js_answer(request.call_id, result_text(**answer), std::nullopt);
  } catch (const nlohmann::json::exception& e) {
    co_return js_answer(request.call_id, std::nullopt, std::string("Invalid js_bridge result: ") + e.what());
  }
}

}  // namespace korvane::client
