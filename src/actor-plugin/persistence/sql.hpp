// The plug-in's only door to the actor's SQL database: statements go to the
// engine with their positional parameters as one CBOR array, query answers
// come back as CBOR and are read into rows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "util/held_bytes.hpp"

namespace korvane::persistence {

using Bytes = std::vector<std::uint8_t>;
using util::HeldBytes;
// Every failure of this layer is one text: the engine's own, a reader's, or
// an errno-prefixed file-store text.
template <class T>
using Result = std::expected<T, std::string>;

// One result row: column name (or alias) to value. Readers take columns out.
using Row = nlohmann::json::object_t;
using Params = std::vector<nlohmann::json>;

// Parameters built by moving each value in (a braced list would copy file
// contents once more).
template <class... A>
Params sql_params(A&&... values) {
  Params p;
  p.reserve(sizeof...(values));
  (p.emplace_back(std::forward<A>(values)), ...);
  return p;
}

// What the layer needs of the engine: the two SQL entries of the host table.
// `HostCtx` is one implementation; tests use an SQLite database. Each call
// owns its buffers and completes once, with the answer bytes (held where the
// engine put them: a file's content is not copied out) or the engine's error text.
class SqlPort {
 public:
  virtual boost::asio::awaitable<Result<HeldBytes>> db_query(std::string sql, Bytes params) = 0;
  virtual boost::asio::awaitable<Result<HeldBytes>> db_run(std::string sql, Bytes params) = 0;

 protected:
  ~SqlPort() = default;
};

// GCC 12 miscompiles a braced aggregate passed by value straight into a
// coroutine call inside co_await: build such arguments as named locals.

// Runs one query and returns its rows in the engine's order.
boost::asio::awaitable<Result<std::vector<Row>>> query_rows(SqlPort& ctx, std::string sql, Params params);
// Runs one statement; the engine's answer is dropped unread.
boost::asio::awaitable<Result<void>> run_stmt(SqlPort& ctx, std::string sql, Params params);

// The parameters as one definite-length CBOR array (no parameters: 0x80).
Result<Bytes> cbor_params(const Params& params);
// An engine answer as rows: every map item of a top-level array; an empty
// answer, or one that is not an array, has none. Byte strings, non-text map
// keys and tags fail the whole answer.
Result<std::vector<Row>> decode_rows(std::span<const std::uint8_t> answer);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

}  // namespace korvane::persistence
