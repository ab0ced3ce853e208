// The size checks of a guest fetch: every part of the request and of the
// answer is measured against one limit before it is used, and an oversized
// part fails with a message that names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "client/core/client_error.hpp"

namespace korvane::client::net {

inline constexpr std::size_t MAX_FETCH_BUFFER_BYTES = 16777216;

std::size_t saturating_add(std::size_t a, std::size_t b);
// Sidecar "{label} is {count} bytes, limit is {limit}" when count > limit.
std::expected<void, ClientError> ensure_fetch_component_within_limit(std::string_view label, std::size_t count,
                                                                     std::size_t limit);
// The Base64 text itself, then its decoded-size estimate.
std::expected<void, ClientError> ensure_fetch_base64_body_within_limit(std::size_t base64_len, std::size_t limit);
std::expected<void, ClientError> ensure_fetch_request_payload_within_limit(std::string_view method,
                                                                           std::string_view path,
                                                                           std::string_view headers_json,
                                                                           std::optional<std::string_view> body,
                                                                           std::size_t limit);

}  // namespace korvane::client::net
