// writeFile + readFile of one file end to end: the dev host
// frames the action, the plug-in's worker dispatches it, the client sends
// it to the dev sidecar, which turns it into JS bridge calls back to the
// host's SQL file store. Beside it two floors, each on a database file of
// its own (TMPDIR chooses the file system of all three): raw SQLite writing
// and reading the same bytes with prepared statements, and the fair floor,
// the very statements the store runs for the pair (recorded from the store
// itself, with their parameters) replayed through the dev host's database
// with its prepared statements and journal.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../usage.hpp"
#include "actor-plugin/persistence/fs_ops.hpp"
#include "actor-plugin/persistence/schema.hpp"
#include "actor_db.hpp"
#include "dev_host.hpp"
#include "util/base64.hpp"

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

// The store's statements for one writeFile + readFile of an existing file,
// as it sends them to the engine.
struct Statement {
  std::string sql;
  Bytes params;
  bool rows;
};

class RecordingPort final : public korvane::persistence::SqlPort {
 public:
  explicit RecordingPort(ActorDb& db) : db_(db) {}
  std::vector<Statement> log;
  boost::asio::awaitable<korvane::persistence::Result<korvane::util::HeldBytes>> db_query(std::string sql,
                                                                                       Bytes params) override {
    log.push_back({sql, params, true});
    co_return db_.query(sql, params);
  }
  boost::asio::awaitable<korvane::persistence::Result<korvane::util::HeldBytes>> db_run(std::string sql,
                                                                                     Bytes params) override {
    log.push_back({sql, params, false});
    auto r = db_.run(sql, params);
    if (!r) co_return std::unexpected(r.error());
    co_return Bytes{};
  }

 private:
  ActorDb& db_;
};

struct FairFloor {
  std::filesystem::path dir = scratch("-fair");
  std::unique_ptr<ActorDb> db;
  std::vector<Statement> statements;

  explicit FairFloor(std::size_t size) {
    auto opened = ActorDb::open(dir / "fair.db");
    if (!opened || !(*opened)->exec(korvane::persistence::SCHEMA)) throw std::runtime_error("fair floor database");
    db = std::move(*opened);
    RecordingPort port(*db);
    boost::asio::io_context io;
    auto call = [&](std::string_view op, nlohmann::json a) {
      auto done = boost::asio::co_spawn(io, korvane::persistence::handle_fs_call(port, op, std::move(a)),
                                        boost::asio::use_future);
      io.restart();
      io.run();
      if (!done.get()) throw std::runtime_error("fair floor: " + std::string(op));
    };
    const std::string content = korvane::util::base64_encode(std::string(size, '\x5A'));
    call("writeFile", {{"path", "/file.bin"}, {"content", content}});  // the timed pairs overwrite
    port.log.clear();
    call("writeFile", {{"path", "/file.bin"}, {"content", content}});
    call("readFile", {{"path", "/file.bin"}});
    statements = std::move(port.log);
  }
  ~FairFloor() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  void write_and_read() {
    for (const Statement& s : statements) {
      if (s.rows) {
        auto rows = db->query(s.sql, s.params);
        if (!rows) throw std::runtime_error(rows.error());
        benchmark::DoNotOptimize(rows->data());
      } else if (auto r = db->run(s.sql, s.params); !r) {
        throw std::runtime_error(r.error());
      }
    }
  }
};

void fair_floor(benchmark::State& state) {
  FairFloor fair(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) fair.write_and_read();
  state.counters["statements"] = static_cast<double>(fair.statements.size());
}

void raw_sqlite(benchmark::State& state) {
  RawDb raw(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) raw.write_and_read();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

// Each iteration also runs both floors (untimed): `x_floor` is the pair's
// time over raw SQLite's under the same machine load, `x_fair` over the
// store's own statements'. `waits` counts this process's voluntary context
// switches per pair (the floors' excluded). The plug-in runs with its
// default runtime (one thread per CPU the process may use).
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
  FairFloor fair(content.size());
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{}, floor_spent{}, fair_spent{};
  Usage used;
  for (auto _ : state) {
    state.PauseTiming();
    auto start = Clock::now();
    floor.write_and_read();
    floor_spent += Clock::now() - start;
    start = Clock::now();
    fair.write_and_read();
    fair_spent += Clock::now() - start;
    state.ResumeTiming();
    const Usage before = Usage::now();
    start = Clock::now();
    call("writeFile", write);
    benchmark::DoNotOptimize(call("readFile", read));
    spent += Clock::now() - start;
    used += Usage::now() - before;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["x_floor"] = seconds(spent) / seconds(floor_spent);
  state.counters["x_fair"] = seconds(spent) / seconds(fair_spent);
  const double pairs = static_cast<double>(state.iterations());
  state.counters["waits"] = used.waits / pairs;
  state.counters["cpu_us"] = used.cpu_us / pairs;
  actor.cancel();
  actor.wait_exit();
  (*host)->shutdown_plugin();
  host->reset();
  std::filesystem::remove_all(dir);
}

// A running actor of the dev host with its VM up.
struct Actor {
  std::filesystem::path dir = scratch("-large");
  std::unique_ptr<DevHost> host;
  HostInstance* actor = nullptr;
  std::uint64_t id = 1;

  Actor() {
    auto opened = DevHost::open(KORVANE_PLUGIN_PATH, {dir, 1, 2});
    if (!opened) throw std::runtime_error(opened.error());
    host = std::move(*opened);
    auto factory = host->new_factory("", KORVANE_DEV_SIDECAR_PATH);
    if (!factory) throw std::runtime_error(factory.error());
    actor = &host->run(*factory, "bench");
    const Bytes small(1, 0x5A);
    if (!call("writeFile", args("/file.bin", &small)).empty()) throw std::runtime_error("writeFile failed");
  }
  ~Actor() {
    actor->cancel();
    actor->wait_exit();
    host->shutdown_plugin();
    host.reset();
    std::filesystem::remove_all(dir);
  }
  // The error text of a failed call, empty on success.
  std::string call(std::string_view name, const Bytes& a) {
    actor->push_action(id, name, a);
    auto r = actor->wait_reply(id++, std::chrono::seconds(60));
    if (!r) return "no reply";
    return r->ok ? std::string() : r->text();
  }
};

// The largest content writeFile stores at "/file.bin", found by bisection;
// `largest` is the figure, `over_error` the length of the error text one
// byte more gives (printed once).
void largest_write(benchmark::State& state) {
  Actor a;
  std::size_t lo = 1, hi = std::size_t{16} << 20;  // lo stores, hi does not
  std::string over;
  for (auto _ : state) {
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const Bytes content(mid, 0x5A);
      auto error = a.call("writeFile", args("/file.bin", &content));
      if (error.empty()) lo = mid;
      else hi = mid, over = std::move(error);
    }
  }
  const Bytes far_over(std::size_t{13} << 20, 0x5A);
  const std::string far_error = a.call("writeFile", args("/file.bin", &far_over));
  std::fprintf(stderr, "largest writeFile content at /file.bin: %zu bytes\none more: %s\n13 MiB: %s\n", lo,
               over.c_str(), far_error.c_str());
  state.counters["largest"] = static_cast<double>(lo);
}

std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// Kilobytes of the VmRSS or VmHWM line of /proc/PID/status.
long status_kb(const std::string& pid, std::string_view key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// Peak resident memory above idle, in each process, of one write + read of
// an 11.9 MiB file, as a multiple of the file's size (the high-water mark is
// reset before the pair).
void peak_rss(benchmark::State& state) {
  Actor a;
  const std::size_t size = static_cast<std::size_t>(11.9 * (1 << 20));
  const Bytes content(size, 0x5A);
  std::vector<std::string> procs{"self"};
  for (pid_t pid : children()) procs.push_back(std::to_string(pid));
  std::vector<long> idle(procs.size()), peak(procs.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < procs.size(); ++i) {
      std::ofstream("/proc/" + procs[i] + "/clear_refs") << "5";
      idle[i] = status_kb(procs[i], "VmRSS:");
    }
    if (auto error = a.call("writeFile", args("/file.bin", &content)); !error.empty()) state.SkipWithError(error.c_str());
    if (auto error = a.call("readFile", args("/file.bin")); !error.empty()) state.SkipWithError(error.c_str());
    for (std::size_t i = 0; i < procs.size(); ++i) peak[i] = status_kb(procs[i], "VmHWM:");
  }
  // The content buffers of this benchmark itself (argument and reply) are
  // the host process's share of the engine's own copies.
  state.counters["host_x_file"] = double(peak[0] - idle[0]) * 1024 / double(size);
  double sidecar = 0;
  for (std::size_t i = 1; i < procs.size(); ++i) sidecar = std::max(sidecar, double(peak[i] - idle[i]) * 1024 / double(size));
  state.counters["sidecar_x_file"] = sidecar;
  state.counters["host_idle_kb"] = double(idle[0]);
  state.counters["host_peak_kb"] = double(peak[0]);
}

BENCHMARK(largest_write)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(peak_rss)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(end_to_end)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(raw_sqlite)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(fair_floor)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
