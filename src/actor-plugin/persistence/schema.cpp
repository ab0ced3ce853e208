// GCC 12 misreads the sized operator delete of Asio's coroutine frames as a
// mismatch once frames are inlined, and values moved through select as
// uninitialised (known false positives).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "actor-plugin/persistence/schema.hpp"

namespace korvane::persistence {

boost::asio::awaitable<std::expected<void, std::string>> migrate(const plugin::HostCtx& ctx) {
  auto r = co_await ctx.db_exec(std::string(SCHEMA));
  if (!r) co_return std::unexpected("korvane schema migration failed: " + r.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace korvane::persistence
