// Test equipment: the file store's SQL port on the dev host's actor
// database, in memory, for the suites that serve JS bridge calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actor-plugin/persistence/schema.hpp"
#include "actor-plugin/persistence/sql.hpp"
#include "actor_db.hpp"

namespace korvane::testing {

using Json = nlohmann::json;

// The SQL port of the file store on the dev host's actor database.
class MemorySql final : public persistence::SqlPort {
 public:
  MemorySql() : db_(std::move(*devhost::ActorDb::open(":memory:"))) { EXPECT_TRUE(db_->exec(persistence::SCHEMA)); }
  boost::asio::awaitable<persistence::Result<persistence::HeldBytes>> db_query(std::string sql,
                                                                           persistence::Bytes params) override {
    co_return db_->query(sql, params);
  }
  boost::asio::awaitable<persistence::Result<persistence::HeldBytes>> db_run(std::string sql,
                                                                         persistence::Bytes params) override {
    auto done = db_->run(sql, params);
    if (!done) co_return std::unexpected(done.error());
    co_return persistence::Bytes{};
  }
  // The stored row at `path`, or null.
  Json row(const std::string& path) {
    auto rows = Json::from_cbor(
        *db_->query("SELECT * FROM korvane_fs_entries WHERE path = ?", Json::to_cbor(Json::array({path}))));
    return rows.empty() ? Json() : rows[0];
  }
  std::vector<std::string> paths() {
    auto rows = Json::from_cbor(
        *db_->query("SELECT path FROM korvane_fs_entries ORDER BY path", Json::to_cbor(Json::array())));
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r["path"]);
    return out;
  }

 private:
  std::unique_ptr<devhost::ActorDb> db_;
};

}  // namespace korvane::testing
