// Preview tokens at rest: the table korvane_preview_tokens keys each token
// by the lower-case hex SHA-256 of its text, so the database never holds a
// token a client could present. Lookups and expiry hash the given token first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/persistence/sql.hpp"

namespace korvane::plugin::preview {

std::string token_digest(std::string_view token);

// The guest port of a live token; none when it is unknown or the lookup
// failed. An expired token's row is deleted on the way.
boost::asio::awaitable<std::optional<std::uint16_t>> resolve(const HostCtx& ctx, std::string_view token);
boost::asio::awaitable<persistence::Result<void>> expire(const HostCtx& ctx, std::string_view token);

}  // namespace korvane::plugin::preview
