/*
 * Converts failures into JSON-RPC error values, reads single request parameters and writes the
 * final error text. Client errors and failures end as internal errors, while a parameter of the
 * wrong type ends as invalid params. The values made here are what the request handlers return and
 * what the writer turns into text at the end.
 */
#include "client/acp/dispatch_error.hpp"

#include <fmt/format.h>

namespace korvane::client {

// A Kernel error with code "ENOENT" and message "no such file" becomes -32603, "no such file",
// with data {"code":"ENOENT"}, so the agent can still branch on the code.
AcpDispatchError AcpDispatchError::from(const ClientError& error) {
  if (const auto* kernel = error.as<ClientError::Kernel>())
    return {ACP_INTERNAL_ERROR, kernel->message, nlohmann::json{{"code", kernel->code}}};
  return {ACP_INTERNAL_ERROR, error.message(), std::nullopt};
}

AcpDispatchError AcpDispatchError::from(const Failure& failure) {
  if (const ClientError* inner = failure.client_error()) return from(*inner);
  return {ACP_INTERNAL_ERROR, failure.outermost(), std::nullopt};
}

std::expected<std::string, AcpDispatchError> require_acp_string(const nlohmann::json& params, std::string_view key,
                                                               std::string_view method) {
  if (params.is_object())
    if (auto it = params.find(key); it != params.end() && it->is_string()) return it->get<std::string>();
  return std::unexpected(
      AcpDispatchError{ACP_INVALID_PARAMS, fmt::format("{} requires a string {}", method, key), std::nullopt});
}

std::expected<std::optional<double>, AcpDispatchError> optional_acp_number(const nlohmann::json& params,
                                                                          std::string_view key,
                                                                          std::string_view method) {
  // Params that are not an object count as having no such key, whereas the string reader above
  // treats them as an error.
  if (!params.is_object()) return std::optional<double>{};
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::optional<double>{};
  if (it->is_number()) return std::optional<double>(it->get<double>());
  return std::unexpected(AcpDispatchError{
      ACP_INVALID_PARAMS, fmt::format("{} requires {} to be a number when provided", method, key), std::nullopt});
}

std::string acp_error_response(const nlohmann::json& id, std::int64_t code, std::string_view message,
                               const std::optional<nlohmann::json>& data) {
  try {
    nlohmann::json error{{"code", code}, {"message", message}};
    // The data key is left out when there is none, not written as null.
    if (data) error["data"] = *data;
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}}.dump();
  } catch (const nlohmann::json::exception&) {
    // A text that is not UTF-8 cannot be written as JSON.
    return std::string(ACP_FALLBACK_ERROR_RESPONSE);
  }
}

}  // namespace korvane::client
