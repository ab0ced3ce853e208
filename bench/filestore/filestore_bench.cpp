// writeFile + readFile through the SQL-backed file store (CBOR parameters
// and rows, Base64 content, the dev host's SQLite database on a file) beside
// raw SQLite writing and reading the same bytes with prepared statements.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "actor-plugin/persistence/fs_ops.hpp"
#include "actor-plugin/persistence/schema.hpp"
#include "actor_db.hpp"
#include "util/base64.hpp"

namespace {

using namespace korvane;
using persistence::Bytes;
using persistence::HeldBytes;
using persistence::Result;

// Hands the store's statements straight to the database. Neither coroutine awaits anything, so a
// call finishes without outside events.
class DbPort final : public persistence::SqlPort {
 public:
  // Keeps only a reference, so the database must outlive the port.
  explicit DbPort(devhost::ActorDb& db) : db_(db) {}
  boost::asio::awaitable<Result<HeldBytes>> db_query(std::string sql, Bytes params) override {
    co_return db_.query(sql, params);
  }
  boost::asio::awaitable<Result<HeldBytes>> db_run(std::string sql, Bytes params) override {
    auto r = db_.run(sql, params);
    // Errors are passed on, while a successful run yields empty bytes in place of whatever the
    // database returned.
    if (!r) co_return std::unexpected(r.error());
    co_return Bytes{};
  }

 private:
  devhost::ActorDb& db_;
};

// Drives one coroutine to its end on the calling thread; get() returns its result or rethrows its
// exception.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  // The previous run() left the context stopped. Without the restart, the next run() would return
  // at once and get() would wait forever.
  io.restart();
  io.run();
  return done.get();
}

// The process id keeps concurrent runs apart, and the removal clears a leftover file; a missing
// one is no error.
std::filesystem::path temp_db(const char* name) {
  auto p = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()) + ".db");
  std::filesystem::remove(p);
  return p;
}

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  // The bytes go 7, 138, 13 and so on; as 131 is odd, all 256 values occur before the pattern
  // repeats.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void BM_FileStoreWriteRead(benchmark::State& state) {
  auto file = temp_db("korvane-filestore-bench");
  auto db = std::move(*devhost::ActorDb::open(file));
  if (!db->exec(persistence::SCHEMA)) throw std::runtime_error("schema");
  DbPort port(*db);
  boost::asio::io_context io;
  // Encoding happens once, outside the timing; the store receives and returns Base64 text, so the
  // size check below compares encoded lengths.
  auto content = util::base64_encode(payload(static_cast<std::size_t>(state.range(0))));
  nlohmann::json write_args = {{"path", "/f"}, {"content", content}};
  nlohmann::json read_args = {{"path", "/f"}};
  for (auto _ : state) {
    auto w = run(io, persistence::handle_fs_call(port, "writeFile", write_args));
    auto r = run(io, persistence::handle_fs_call(port, "readFile", read_args));
    if (!w || !r || !*r || (*r)->get_ref<const std::string&>().size() != content.size())
      state.SkipWithError("file store call failed");
    benchmark::DoNotOptimize(r);
  }
  // Counts the unencoded size, once for the write and once for the read: 8192 bytes per iteration
  // for the 4096 case.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0) * 2));
  // Releases the database before its file is removed.
  db.reset();
  std::filesystem::remove(file);
}

void BM_RawSqliteWriteRead(benchmark::State& state) {
  auto file = temp_db("korvane-raw-bench");
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // Journalled as the dev host journals an actor's database.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE blobs (path TEXT PRIMARY KEY, content BLOB)", nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO blobs (path, content) VALUES ('/f', ?)", -1, &put, nullptr);
  sqlite3_prepare_v2(db, "SELECT content FROM blobs WHERE path = '/f'", -1, &get, nullptr);
  auto bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // SQLITE_STATIC makes SQLite use the buffer without copying it, so bytes must stay unchanged
    // while bound.
    sqlite3_bind_blob64(put, 1, bytes.data(), bytes.size(), SQLITE_STATIC);
    if (sqlite3_step(put) != SQLITE_DONE) state.SkipWithError("insert failed");
    // A stepped statement must be reset before it can be bound again in the next iteration.
    sqlite3_reset(put);
    if (sqlite3_step(get) != SQLITE_ROW) state.SkipWithError("select failed");
    // Copies the blob out before the reset, which invalidates the column pointer.
    std::string out(static_cast<const char*>(sqlite3_column_blob(get, 0)),
                    static_cast<std::size_t>(sqlite3_column_bytes(get, 0)));
    benchmark::DoNotOptimize(out);
    sqlite3_reset(get);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0) * 2));
  // Both statements go first, because sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  sqlite3_finalize(put);
  sqlite3_finalize(get);
  sqlite3_close(db);
  std::filesystem::remove(file);
}

BENCHMARK(BM_FileStoreWriteRead)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_RawSqliteWriteRead)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
