// The failure of one ACP request of an agent, answered as a JSON-RPC error,
// the readers of request parameters, and the error response writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/core/client_error.hpp"
#include "client/core/failure.hpp"

namespace korvane::client {

inline constexpr std::int64_t ACP_PARSE_ERROR = -32700;
inline constexpr std::int64_t ACP_INVALID_REQUEST = -32600;
inline constexpr std::int64_t ACP_METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t ACP_INVALID_PARAMS = -32602;
inline constexpr std::int64_t ACP_INTERNAL_ERROR = -32603;

struct AcpDispatchError {
  std::int64_t code = ACP_INTERNAL_ERROR;
  std::string message;
  std::optional<nlohmann::json> data;

  // A guest rejection keeps its kernel code as data {"code": ...}; every
  // other client error is its display text.
  static AcpDispatchError from(const ClientError& error);
  // The client error inside, else the outermost text alone.
  static AcpDispatchError from(const Failure& failure);
  friend bool operator==(const AcpDispatchError&, const AcpDispatchError&) = default;
};

// "{method} requires a string {key}" when missing or not a string.
std::expected<std::string, AcpDispatchError> require_acp_string(const nlohmann::json& params, std::string_view key,
                                                               std::string_view method);
// Missing or null: none; a number as a double; anything else is an error.
std::expected<std::optional<double>, AcpDispatchError> optional_acp_number(const nlohmann::json& params,
                                                                          std::string_view key,
                                                                          std::string_view method);

// Written when an error response cannot be.
inline constexpr std::string_view ACP_FALLBACK_ERROR_RESPONSE =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"failed to encode error response"}})";

// {"error":{"code","data"?,"message"},"id","jsonrpc":"2.0"}, compact.
std::string acp_error_response(const nlohmann::json& id, std::int64_t code, std::string_view message,
                               const std::optional<nlohmann::json>& data);

}  // namespace korvane::client
