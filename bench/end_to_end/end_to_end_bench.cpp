// writeFile + readFile of one file end to end: the dev host
// frames the action, the plug-in's worker dispatches it, the client sends
// it to the dev sidecar, which turns it into JS bridge calls back to the
// host's SQL file store. Beside it, raw SQLite writing and reading the same
// bytes with prepared statements on a database file of its own (TMPDIR
// chooses the file system of both).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "dev_host.hpp"

namespace {

using namespace korvane::devhost;

std::filesystem::path scratch(const std::string& what) {
  auto dir = std::filesystem::temp_directory_path() / ("korvane-e2e-bench-" + std::to_string(::getpid()) + what);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void put_head(Bytes& out, unsigned major, std::uint64_t n) {
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(major << 5 | n));
    return;
  }
  const int width = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(major << 5 | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27)));
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

// [path] or [path, h'bytes'].
Bytes args(const std::string& path, const Bytes* content = nullptr) {
  Bytes out;
  put_head(out, 4, content ? 2 : 1);
  put_head(out, 3, path.size());
  out.insert(out.end(), path.begin(), path.end());
  if (content) {
    put_head(out, 2, content->size());
    out.insert(out.end(), content->begin(), content->end());
  }
  return out;
}

// The floor: raw SQLite writing and reading the same bytes with prepared
// statements, journalled as the dev host journals an actor's database.
struct RawDb {
  std::filesystem::path dir = scratch("-raw");
  sqlite3* db = nullptr;
  sqlite3_stmt *put = nullptr, *get = nullptr;
  Bytes content;

  explicit RawDb(std::size_t size) : content(size, 0x5A) {
    if (sqlite3_open((dir / "raw.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE f (path TEXT PRIMARY KEY, content BLOB)", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO f (path, content) VALUES (?, ?)", -1, &put, nullptr);
    sqlite3_prepare_v2(db, "SELECT content FROM f WHERE path = ?", -1, &get, nullptr);
  }
  ~RawDb() {
    sqlite3_finalize(put);
    sqlite3_finalize(get);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
  }
  void write_and_read() {
    sqlite3_bind_text(put, 1, "/file.bin", -1, SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, content.data(), static_cast<int>(content.size()), SQLITE_STATIC);
    if (sqlite3_step(put) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(put);
    sqlite3_bind_text(get, 1, "/file.bin", -1, SQLITE_STATIC);
    if (sqlite3_step(get) != SQLITE_ROW) throw std::runtime_error("select");
    Bytes out(static_cast<const std::uint8_t*>(sqlite3_column_blob(get, 0)),
              static_cast<const std::uint8_t*>(sqlite3_column_blob(get, 0)) + sqlite3_column_bytes(get, 0));
    benchmark::DoNotOptimize(out.data());
    sqlite3_reset(get);
  }
};

void raw_sqlite(benchmark::State& state) {
  RawDb raw(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) raw.write_and_read();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

// Each iteration also runs the floor (untimed): `x_floor` is the pair's time
// over raw SQLite's under the same machine load. The plug-in runs with its
// default runtime (one thread per hardware thread).
void end_to_end(benchmark::State& state) {
  const auto dir = scratch("-e2e");
  auto host = DevHost::open(KORVANE_PLUGIN_PATH, {dir, 1, 2});
  if (!host) throw std::runtime_error(host.error());
  auto factory = (*host)->new_factory("", KORVANE_DEV_SIDECAR_PATH);
  if (!factory) throw std::runtime_error(factory.error());
  auto& actor = (*host)->run(*factory, "bench");
  const Bytes content(static_cast<std::size_t>(state.range(0)), 0x5A);
  const auto write = args("/file.bin", &content), read = args("/file.bin");
  std::uint64_t id = 1;
  auto call = [&](std::string_view name, const Bytes& a) {
    actor.push_action(id, name, a);
    auto r = actor.wait_reply(id++, std::chrono::seconds(30));
    if (!r || !r->ok) throw std::runtime_error(std::string(name) + " failed: " + (r ? r->text() : "no reply"));
    return r->bytes.size();
  };
  call("writeFile", write);  // brings the VM up outside the timing
  RawDb floor(content.size());
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{}, floor_spent{};
  for (auto _ : state) {
    state.PauseTiming();
    auto start = Clock::now();
    floor.write_and_read();
    floor_spent += Clock::now() - start;
    state.ResumeTiming();
    start = Clock::now();
    call("writeFile", write);
    benchmark::DoNotOptimize(call("readFile", read));
    spent += Clock::now() - start;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
  state.counters["x_floor"] =
      std::chrono::duration<double>(spent) / std::chrono::duration<double>(floor_spent);
  actor.cancel();
  actor.wait_exit();
  (*host)->shutdown_plugin();
  host->reset();
  std::filesystem::remove_all(dir);
}

BENCHMARK(end_to_end)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(raw_sqlite)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
