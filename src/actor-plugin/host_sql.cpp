#include "actor-plugin/host_sql.hpp"

#include "actor-plugin/persistence/fs_ops.hpp"
#include "actor-plugin/persistence/schema.hpp"

namespace korvane::persistence {

boost::asio::awaitable<Result<HeldBytes>> HostSql::db_query(std::string sql, Bytes params) {
  return ctx_.db_query(std::move(sql), std::move(params));
}

boost::asio::awaitable<Result<HeldBytes>> HostSql::db_run(std::string sql, Bytes params) {
  return ctx_.db_run(std::move(sql), std::move(params));
}

boost::asio::awaitable<Result<std::vector<Row>>> query_rows(const plugin::HostCtx& ctx, std::string sql,
                                                            Params params) {
  HostSql port(ctx);
  co_return co_await query_rows(port, std::move(sql), std::move(params));
}

boost::asio::awaitable<Result<void>> run_stmt(const plugin::HostCtx& ctx, std::string sql, Params params) {
  HostSql port(ctx);
  co_return co_await run_stmt(port, std::move(sql), std::move(params));
}

boost::asio::awaitable<Result<std::optional<nlohmann::json>>> handle_fs_call(const plugin::HostCtx& ctx,
                                                                              std::string_view op,
                                                                              nlohmann::json args) {
  HostSql port(ctx);
  co_return co_await handle_fs_call(port, op, std::move(args));
}

boost::asio::awaitable<std::expected<void, std::string>> migrate(const plugin::HostCtx& ctx) {
  auto r = co_await ctx.db_exec(std::string(SCHEMA));
  if (!r) co_return std::unexpected("korvane schema migration failed: " + r.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace korvane::persistence
