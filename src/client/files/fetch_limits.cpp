#include "client/files/fetch_limits.hpp"

#include <limits>
#include <string>

namespace korvane::client::net {

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::expected<void, ClientError> ensure_fetch_component_within_limit(std::string_view label, std::size_t count,
                                                                     std::size_t limit) {
  if (count <= limit) return {};
  return std::unexpected(ClientError::Sidecar{std::string(label) + " is " + std::to_string(count) +
                                              " bytes, limit is " + std::to_string(limit)});
}

std::expected<void, ClientError> ensure_fetch_base64_body_within_limit(std::size_t base64_len, std::size_t limit) {
  if (auto ok = ensure_fetch_component_within_limit("fetch response body base64", base64_len, limit); !ok) return ok;
  const std::size_t estimate = saturating_add(base64_len, 3) / 4 * 3;
  return ensure_fetch_component_within_limit("fetch response body", estimate, limit);
}

std::expected<void, ClientError> ensure_fetch_request_payload_within_limit(std::string_view method,
                                                                           std::string_view path,
                                                                           std::string_view headers_json,
                                                                           std::optional<std::string_view> body,
                                                                           std::size_t limit) {
  std::size_t total = saturating_add(saturating_add(method.size(), path.size()), headers_json.size());
  if (body) total = saturating_add(total, body->size());
  return ensure_fetch_component_within_limit("fetch request payload", total, limit);
}

}  // namespace korvane::client::net
