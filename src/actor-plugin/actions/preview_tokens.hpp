// Preview tokens at rest: the table korvane_preview_tokens keys each token
// by the lower-case hex SHA-256 of its text, so the database never holds a
// token a client could present. Minting, lookups and expiry hash the token
// first; only the minted token's creator ever sees its text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/persistence/sql.hpp"

namespace korvane::plugin::preview {

std::string token_digest(std::string_view token);

// A version-4 UUID text (36 characters, lower-case) from the OS's secure
// random source.
std::expected<std::string, std::string> new_token();

inline constexpr std::uint64_t DEFAULT_TTL_SECONDS = 3600;
// now + the lifetime (ttl 0: one hour), saturating at the largest signed
// 64-bit value, so no ttl gives an expiry in the past.
std::int64_t expires_at_for(std::int64_t now_ms, std::uint64_t ttl_seconds);

struct MintedToken {
  std::string token;
  std::int64_t expires_at = 0;
};
// A new token for `port`, stored as its digest; none is handed out when the
// row could not be written.
boost::asio::awaitable<persistence::Result<MintedToken>> mint(const HostCtx& ctx, std::uint16_t port,
                                                              std::uint64_t ttl_seconds);

// The guest port of a live token; none when it is unknown or the lookup
// failed. An expired token's row is deleted on the way.
boost::asio::awaitable<std::optional<std::uint16_t>> resolve(const HostCtx& ctx, std::string_view token);
boost::asio::awaitable<persistence::Result<void>> expire(const HostCtx& ctx, std::string_view token);

}  // namespace korvane::plugin::preview
