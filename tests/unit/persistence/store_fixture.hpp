// Test equipment: the SQL layer backed by the dev host's SQLite actor
// database (in memory), recording every statement and able to fail chosen
// ones, plus a synchronous runner for the layer's coroutines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actor-plugin/persistence/fs_ops.hpp"
#include "actor-plugin/persistence/schema.hpp"
#include "actor_db.hpp"
#include "util/base64.hpp"

namespace korvane::persistence::testing {

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return done.get();
}

struct Call {
  std::string sql;
  Bytes params;
};

class SqliteSql final : public SqlPort {
 public:
  SqliteSql() : db_(std::move(*devhost::ActorDb::open(":memory:"))) { EXPECT_TRUE(db_->exec(SCHEMA)); }

  boost::asio::awaitable<Result<HeldBytes>> db_query(std::string sql, Bytes params) override {
    co_return answer(std::move(sql), std::move(params), true);
  }
  boost::asio::awaitable<Result<HeldBytes>> db_run(std::string sql, Bytes params) override {
    co_return answer(std::move(sql), std::move(params), false);
  }

  devhost::ActorDb& db() { return *db_; }
  std::vector<Call> calls;
  // When set and true for a statement, it fails with "engine says no".
  std::function<bool(const std::string& sql)> fail_if;
  // When set, every query answers these bytes instead of asking SQLite.
  std::optional<Bytes> canned_answer;

 private:
  Result<Bytes> answer(std::string sql, Bytes params, bool rows) {
    calls.push_back({sql, params});
    if (fail_if && fail_if(sql)) return std::unexpected(std::string("engine says no"));
    if (rows && canned_answer) return *canned_answer;
    if (rows) return db_->query(sql, params);
    if (auto r = db_->run(sql, params); !r) return std::unexpected(r.error());
    return Bytes{};
  }
  std::unique_ptr<devhost::ActorDb> db_;
};

inline std::string b64(std::string_view bytes) { return util::base64_encode(bytes); }

// A file store over an empty table, called as the sidecar calls it.
class Store : public ::testing::Test {
 protected:
  Result<std::optional<nlohmann::json>> call(std::string_view op, const nlohmann::json& args) {
    return run(handle_fs_call(sql, op, args));
  }
  // The answer of a call that must succeed (null for "no value").
  nlohmann::json ok(std::string_view op, const nlohmann::json& args) {
    auto r = call(op, args);
    EXPECT_TRUE(r.has_value()) << op << " " << args.dump() << ": " << r.error();
    return r && *r ? **r : nlohmann::json();
  }
  // The error text of a call that must fail.
  std::string err(std::string_view op, const nlohmann::json& args) {
    auto r = call(op, args);
    EXPECT_FALSE(r.has_value()) << op << " " << args.dump() << " answered " << (r && *r ? (*r)->dump() : "");
    return r ? std::string() : r.error();
  }
  // The stored row at exactly `path`, or null.
  nlohmann::json row(const std::string& path) {
    auto bytes = sql.db().query("SELECT * FROM korvane_fs_entries WHERE path = ?",
                                nlohmann::json::to_cbor(nlohmann::json::array({path})));
    auto rows = nlohmann::json::from_cbor(*bytes);
    return rows.empty() ? nlohmann::json() : rows[0];
  }
  std::vector<std::string> all_paths() {
    auto rows = nlohmann::json::from_cbor(*sql.db().query("SELECT path FROM korvane_fs_entries ORDER BY path",
                                                          nlohmann::json::to_cbor(nlohmann::json::array())));
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r["path"]);
    return out;
  }
  void write(const std::string& path, std::string_view bytes) {
    ok("writeFile", {{"path", path}, {"content", b64(bytes)}});
  }
  std::string read(const std::string& path) {
    auto text = ok("readFile", {{"path", path}}).get<std::string>();
    auto bytes = util::base64_decode(text);
    EXPECT_TRUE(bytes) << text;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  SqliteSql sql;
};

}  // namespace korvane::persistence::testing
