/*
 * Runs the whole SCHEMA text through the engine in one call and prefixes a failure's text with its
 * origin.
 */
#include "actor-plugin/persistence/schema.hpp"

namespace korvane::persistence {

boost::asio::awaitable<std::expected<void, std::string>> migrate(const plugin::HostCtx& ctx) {
  auto r = co_await ctx.db_exec(std::string(SCHEMA));
  if (!r) co_return std::unexpected("korvane schema migration failed: " + r.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace korvane::persistence
