#include "actor-plugin/actions/preview_tokens.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <openssl/evp.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include "actor-plugin/host_sql.hpp"
#include "util/hex.hpp"

namespace korvane::plugin::preview {

namespace {

// An integer column within the signed 64-bit range, else 0.
std::int64_t int_column(const persistence::Row& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->second.is_number_integer()) return 0;
  if (it->second.is_number_unsigned()) {
    auto u = it->second.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  return it->second.get<std::int64_t>();
}

}  // namespace

std::string token_digest(std::string_view token) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md.data(), &len, EVP_sha256(), nullptr);
  return util::hex_lower(std::span<const std::uint8_t>(md.data(), len));
}

std::expected<std::string, std::string> new_token() {
  std::array<std::uint8_t, 16> b{};
  if (::getentropy(b.data(), b.size()) != 0)
    return std::unexpected(std::string("secure random source failed: ") + std::strerror(errno));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  auto hex = util::hex_lower(std::span<const std::uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::int64_t expires_at_for(std::int64_t now_ms, std::uint64_t ttl_seconds) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t ttl = ttl_seconds == 0 ? DEFAULT_TTL_SECONDS : ttl_seconds;
  const std::int64_t lifetime = ttl > static_cast<std::uint64_t>(max) / 1000 ? max : static_cast<std::int64_t>(ttl * 1000);
  if (now_ms < 0) now_ms = 0;
  return lifetime > max - now_ms ? max : now_ms + lifetime;
}

boost::asio::awaitable<persistence::Result<MintedToken>> mint(const HostCtx& ctx, std::uint16_t port,
                                                              std::uint64_t ttl_seconds) {
  auto token = new_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  const auto now = persistence::now_ms();
  MintedToken minted{std::move(*token), expires_at_for(now, ttl_seconds)};
  auto params = persistence::sql_params(token_digest(minted.token), static_cast<std::int64_t>(port), now,
                                        minted.expires_at);
  auto stored = co_await persistence::run_stmt(
      ctx, "INSERT INTO korvane_preview_tokens (token, port, created_at, expires_at) VALUES (?, ?, ?, ?)",
      std::move(params));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return minted;
}

boost::asio::awaitable<std::optional<std::uint16_t>> resolve(const HostCtx& ctx, std::string_view token) {
  auto digest = token_digest(token);
  auto rows = co_await persistence::query_rows(ctx, "SELECT port, expires_at FROM korvane_preview_tokens WHERE token = ?",
                                               persistence::sql_params(digest));
  if (!rows || rows->empty()) co_return std::nullopt;
  const auto& row = rows->front();
  const auto expires_at = int_column(row, "expires_at");
  const auto port = static_cast<std::uint16_t>(int_column(row, "port"));
  if (expires_at <= persistence::now_ms()) {
    (void)co_await expire(ctx, token);
    co_return std::nullopt;
  }
  co_return port;
}

boost::asio::awaitable<persistence::Result<void>> expire(const HostCtx& ctx, std::string_view token) {
  co_return co_await persistence::run_stmt(ctx, "DELETE FROM korvane_preview_tokens WHERE token = ?",
                                           persistence::sql_params(token_digest(token)));
}

}  // namespace korvane::plugin::preview
