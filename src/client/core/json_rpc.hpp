// JSON-RPC 2.0 messages as agents send them: notifications, responses and
// their errors and ids. Read from JSON text (by key or as an array of
// members); the plug-in writes them into its replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/json_record.hpp"

namespace korvane::client {

// Number, String or Null, told apart by the JSON value alone.
using JsonRpcId = std::variant<std::int64_t, std::string, std::monostate>;

struct JsonRpcNotification {
  std::string jsonrpc;
  std::string method;
  std::optional<nlohmann::json> params;

  // {"jsonrpc", "method"} and "params" only when present.
  nlohmann::json serialize() const;
  friend bool operator==(const JsonRpcNotification&, const JsonRpcNotification&) = default;
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<JsonRpcId> id;  // absent and Null both written as null
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;

  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};

json::Result<JsonRpcNotification> parse_json_rpc_notification(std::string_view text);
json::Result<JsonRpcResponse> parse_json_rpc_response(std::string_view text);
// From an in-memory JSON value (an ACP event's notification, already parsed).
json::Result<JsonRpcNotification> json_rpc_notification_from(const nlohmann::json& value);

json::Result<JsonRpcId> decode_json_rpc_id(json::Reader& r);
json::Result<JsonRpcError> decode(json::Reader& r, json::Tag<JsonRpcError>);

}  // namespace korvane::client
