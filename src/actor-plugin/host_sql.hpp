// The SQL layer and the file store over an instance's host table: the
// entries that the plug-in's callers use with their own HostCtx copy.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/persistence/sql.hpp"

namespace korvane::persistence {

// A SqlPort that hands each statement to the engine through `ctx`.
class HostSql final : public SqlPort {
 public:
  explicit HostSql(const plugin::HostCtx& ctx) : ctx_(ctx) {}
  boost::asio::awaitable<Result<HeldBytes>> db_query(std::string sql, Bytes params) override;
  boost::asio::awaitable<Result<HeldBytes>> db_run(std::string sql, Bytes params) override;

 private:
  const plugin::HostCtx& ctx_;
};

boost::asio::awaitable<Result<std::vector<Row>>> query_rows(const plugin::HostCtx& ctx, std::string sql,
                                                            Params params);
boost::asio::awaitable<Result<void>> run_stmt(const plugin::HostCtx& ctx, std::string sql, Params params);
// The JS bridge handler of the VM's root mount.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> handle_fs_call(const plugin::HostCtx& ctx,
                                                                              std::string_view op,
                                                                              nlohmann::json args);

// Runs SCHEMA through the host; a failure is "korvane schema migration failed: "
// followed by the host's text.
boost::asio::awaitable<std::expected<void, std::string>> migrate(const plugin::HostCtx& ctx);

}  // namespace korvane::persistence
