/*
 * Decodes JSON-RPC notifications, responses, errors and ids, and writes notifications back as
 * JSON. Each struct has a static record that ties its keys to members and, where needed, to a
 * special decoder; the parse functions open a reader over text or an in-memory value and run the
 * matching record. Unknown keys are skipped, and decoding errors are returned as results.
 */
#include "client/core/json_rpc.hpp"

namespace korvane::client {

using json::Presence;

namespace {

// Accepts integers only. The kind is checked before the number is read, so a string or null gets a
// type error, while a fraction or an integer out of range gets an invalid value error.
json::Result<std::int64_t> decode_i64(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != json::Kind::Number) return std::unexpected(r.invalid_type("i64"));
  auto n = r.number();
  if (!n) return std::unexpected(std::move(n.error()));
  if (n->type == json::Number::Type::Signed) return n->i;
  // An unsigned number fits up to 9223372036854775807; the check comes before the cast, which
  // would otherwise make 9223372036854775808 negative.
  if (n->type == json::Number::Type::Unsigned && n->u <= std::uint64_t(INT64_MAX)) return std::int64_t(n->u);
  return std::unexpected(r.error("invalid value: " + json::describe(*n) + ", expected i64"));
}

json::Result<JsonRpcId> id_number(json::Reader& r) {
  auto v = decode_i64(r);
  if (!v) return std::unexpected(std::move(v.error()));
  return JsonRpcId(*v);
}
json::Result<JsonRpcId> id_string(json::Reader& r) {
  auto kind = r.peek();
  if (!kind || *kind != json::Kind::String) return std::unexpected(r.invalid_type("a string"));
  auto v = r.string();
  if (!v) return std::unexpected(std::move(v.error()));
  return JsonRpcId(std::move(*v));
}
json::Result<JsonRpcId> id_null(json::Reader& r) {
  if (auto s = r.null(); !s) return std::unexpected(std::move(s.error()));
  return JsonRpcId(std::monostate{});
}

// Optional members: missing and null are both absent.
json::Result<std::optional<nlohmann::json>> decode_optional_value(json::Reader& r) {
  auto v = decode(r, json::Tag<nlohmann::json>{});
  if (!v) return std::unexpected(std::move(v.error()));
  // A null becomes an empty optional here, so a stored value is never JSON null, and a response
  // with a null result looks the same as one without a result.
  if (v->is_null()) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(std::move(*v));
}

// The id Null reads as no id.
json::Result<std::optional<JsonRpcId>> decode_optional_id(json::Reader& r) {
  auto id = decode_json_rpc_id(r);
  if (!id) return std::unexpected(std::move(id.error()));
  if (std::holds_alternative<std::monostate>(*id)) return std::optional<JsonRpcId>{};
  return std::optional<JsonRpcId>(std::move(*id));
}

// Shared by the text and the in-memory parser, so both accept the same notifications. The record
// is built once, on first use.
const json::Record<JsonRpcNotification>& notification_record() {
  static const json::Record<JsonRpcNotification> record{
      "JsonRpcNotification", json::UnknownKeys::Skip,
      {json::field<&JsonRpcNotification::jsonrpc>("jsonrpc", Presence::Required),
       json::field<&JsonRpcNotification::method>("method", Presence::Required),
       json::field_with<&JsonRpcNotification::params, decode_optional_value>("params")}};
  return record;
}

json::Result<JsonRpcResponse> decode_response(json::Reader& r) {
  static const json::Record<JsonRpcResponse> record{
      "JsonRpcResponse", json::UnknownKeys::Skip,
      {json::field<&JsonRpcResponse::jsonrpc>("jsonrpc", Presence::Required),
       json::field_with<&JsonRpcResponse::id, decode_optional_id>("id", Presence::OptionalInObject),
       json::field_with<&JsonRpcResponse::result, decode_optional_value>("result"),
       json::field<&JsonRpcResponse::error>("error")}};
  return json::decode_record(r, record);
}

}  // namespace

json::Result<JsonRpcId> decode_json_rpc_id(json::Reader& r) {
  // The alternatives take different JSON kinds, so at most one of them can accept a value. An id
  // such as 1.5 fits none, because id_number takes integers only.
  return json::decode_untagged<JsonRpcId>(r, "JsonRpcId", {id_number, id_string, id_null});
}

json::Result<JsonRpcError> decode(json::Reader& r, json::Tag<JsonRpcError>) {
  static const json::Record<JsonRpcError> record{
      "JsonRpcError", json::UnknownKeys::Skip,
      {json::field_with<&JsonRpcError::code, decode_i64>("code", Presence::Required),
       json::field<&JsonRpcError::message>("message", Presence::Required),
       json::field_with<&JsonRpcError::data, decode_optional_value>("data")}};
  return json::decode_record(r, record);
}

nlohmann::json JsonRpcNotification::serialize() const {
  nlohmann::json out{{"jsonrpc", jsonrpc}, {"method", method}};
  // Since a null params is read as absent, a notification that arrived with one is written back
  // without the key.
  if (params) out["params"] = *params;
  return out;
}

json::Result<JsonRpcNotification> parse_json_rpc_notification(std::string_view text) {
  return json::read_text(text, [](json::Reader& r) { return json::decode_record(r, notification_record()); });
}

// Skips the detour through text for a value that is already parsed.
json::Result<JsonRpcNotification> json_rpc_notification_from(const nlohmann::json& value) {
  return json::read_in_memory(value, [](json::Reader& r) { return json::decode_record(r, notification_record()); });
}

json::Result<JsonRpcResponse> parse_json_rpc_response(std::string_view text) {
  return json::read_text(text, decode_response);
}

}  // namespace korvane::client
