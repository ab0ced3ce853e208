#include "actor-plugin/actions/preview_tokens.hpp"

#include <array>

#include <openssl/evp.h>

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
