// Agent sessions through the whole path: the dev host, the plug-in, the dev
// sidecar's ACP relay and the dev echo agent.
//
// 1. Recording: one echo prompt of N words (default 10000), which the agent
//    streams back in N chunks. When sendPrompt has answered, the recorded
//    events of the session are counted (N + 1 with the user's prompt) and the
//    chunks compared with the words; the time from sending the prompt to its
//    answer gives the recording rate in events/s, printed beside its floor:
//    raw SQLite inserting the same rows (session id, seq, event text, time)
//    with one prepared statement in autocommit, journalled as the dev host
//    journals, into the same schema on a database file of its own.
// 2. Memory: host RSS before and after M sendPrompt and M waitProcess calls
//    (default 10000 each) on one live VM, after a warm-up of 200, in KB per
//    call. The instance is a served one, so the dev host keeps no reply or
//    broadcast of its own.
//
// A plain main; optional arguments: words, calls. TMPDIR chooses the file
// system of both databases.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actor-plugin/persistence/schema.hpp"
#include "dev_host.hpp"
#include "engine_json.hpp"

namespace {

using namespace korvane::devhost;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::filesystem::path scratch(const std::string& what) {
  auto dir = std::filesystem::temp_directory_path() / ("korvane-session-bench-" + std::to_string(::getpid()) + what);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// A served actor: replies are handed to whoever waits for them, broadcasts
// only counted.
class Actor {
 public:
  explicit Actor(const std::filesystem::path& dir) {
    auto host = DevHost::open(KORVANE_PLUGIN_PATH, {dir, 0, 2});
    if (!host) throw std::runtime_error(host.error());
    host_ = std::move(*host);
    auto factory = host_->new_factory("{}", KORVANE_DEV_SIDECAR_PATH);
    if (!factory) throw std::runtime_error(factory.error());
    ActorOptions options;
    options.deliver = Delivery{[this](Reply r) { deliver(std::move(r)); },
                               [this](Broadcast b) {
                                 std::lock_guard lock(mutex_);
                                 ++broadcasts_[b.name];
                               },
                               [](std::uint32_t) {}};
    actor_ = host_->launch(*factory, "bench", std::move(options));
  }
  ~Actor() {
    actor_->cancel();
    actor_->wait_exit();
    actor_.reset();
    host_->shutdown_plugin();
  }

  Json call(std::string_view name, const Json& args) {
    auto reply = wait(push(name, args));
    if (!reply.ok) throw std::runtime_error(std::string(name) + " failed: " + reply.text());
    return payload_json(reply.bytes);
  }
  std::uint64_t push(std::string_view name, const Json& args) {
    auto bytes = action_args(args);
    if (!bytes) throw std::runtime_error(bytes.error());
    const auto id = next_id_++;
    actor_->push_action(id, name, *bytes);
    return id;
  }
  Reply wait(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return replies_.count(id) > 0; }))
      throw std::runtime_error("no reply within 120 s");
    auto node = replies_.extract(id);
    return std::move(node.mapped());
  }
  std::uint64_t broadcasts(const std::string& name) {
    std::lock_guard lock(mutex_);
    return broadcasts_[name];
  }

 private:
  void deliver(Reply r) {
    std::lock_guard lock(mutex_);
    replies_.emplace(r.id, std::move(r));
    cv_.notify_all();
  }
  std::unique_ptr<DevHost> host_;
  std::shared_ptr<HostInstance> actor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Reply> replies_;
  std::map<std::string, std::uint64_t> broadcasts_;
  std::uint64_t next_id_ = 1;
};

// Raw SQLite inserting `events` as the session's rows; events/s.
double raw_insert_rate(const std::vector<std::string>& events) {
  const auto dir = scratch("-raw");
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "raw.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  const std::string schema(korvane::persistence::SCHEMA);
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr,
               nullptr, nullptr);
  if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error("schema");
  sqlite3_exec(db, "INSERT INTO korvane_sessions VALUES ('s', 'echo', '{}', NULL, 0)", nullptr, nullptr, nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO korvane_session_events (session_id, seq, event, created_at) VALUES (?, ?, ?, ?)",
                     -1, &put, nullptr);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < events.size(); ++i) {
    sqlite3_bind_text(put, 1, "s", -1, SQLITE_STATIC);
    sqlite3_bind_int64(put, 2, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(put, 3, events[i].data(), static_cast<int>(events[i].size()), SQLITE_STATIC);
    sqlite3_bind_int64(put, 4, 1700000000000 + static_cast<sqlite3_int64>(i));
    if (sqlite3_step(put) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(put);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(put);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
  return double(events.size()) / seconds;
}

void recording(int words) {
  const auto dir = scratch("-rec");
  std::vector<std::string> recorded_texts;
  double seconds = 0;
  std::size_t recorded = 0, chunks_in_order = 0, captured = 0, sent_bytes = 0;
  std::int64_t first_ms = 0, last_ms = 0;
  std::uint64_t broadcast = 0;
  {
    Actor actor(dir);
    const std::string id = actor.call("createSession", {"echo"}).get<std::string>();
    std::string text;
    std::vector<std::string> sent;
    for (int i = 0; i < words; ++i) {
      sent.push_back("w" + std::to_string(i) + (i + 1 < words ? " " : ""));
      text += sent.back();
    }
    const auto start = Clock::now();
    auto answer = actor.call("sendPrompt", {id, text});
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    captured = answer["text"].get<std::string>().size();
    sent_bytes = text.size();
    broadcast = actor.broadcasts("sessionEvent");
    auto events = actor.call("getSessionEvents", {id});
    recorded = events.size() ? events.size() - 1 : 0;  // without the user's prompt
    for (std::size_t i = 1; i < events.size(); ++i) {
      const auto& e = events[i];
      recorded_texts.push_back(e["event"].dump());
      const auto at = static_cast<std::int64_t>(e["createdAt"].get<double>());
      if (i == 1) first_ms = at;
      last_ms = at;
      if (i - 1 < sent.size() && e["seq"] == i && e["event"]["params"]["update"]["content"]["text"] == sent[i - 1])
        ++chunks_in_order;
    }
  }
  std::filesystem::remove_all(dir);
  const double rate = double(recorded + 1) / seconds;
  const double floor = raw_insert_rate(recorded_texts);
  std::printf("recording: %zu of %d chunks recorded (%zu in order), %llu broadcast\n", recorded, words, chunks_in_order,
              static_cast<unsigned long long>(broadcast));
  const double span = double(last_ms - first_ms) / 1000;
  const double recorder = span > 0 ? double(recorded - 1) / span : 0;
  std::printf("recording: prompt answered in %.3f s: %.0f events/s end to end; recorded from first to last chunk in "
              "%.3f s: %.0f events/s; raw SQLite insert of the same rows %.0f events/s; of_floor %.3f end to end, "
              "%.3f recording\n",
              seconds, rate, span, recorder, floor, rate / floor, recorder / floor);
  std::printf("recording: the answer's captured text holds %zu of %zu bytes\n", captured, sent_bytes);
}

void memory(int calls) {
  const auto dir = scratch("-mem");
  {
    Actor actor(dir);
    const std::string id = actor.call("createSession", {"echo"}).get<std::string>();
    const std::uint32_t pid = actor.call("spawn", {"true", Json::array()}).value("pid", 0u);
    auto prompts = [&](int n) {
      for (int i = 0; i < n; ++i) actor.call("sendPrompt", {id, "hi"});
    };
    auto waits = [&](int n) {
      for (int i = 0; i < n; ++i) actor.call("waitProcess", {pid});
    };
    prompts(200);
    waits(200);
    long before = rss_kb();
    auto start = Clock::now();
    prompts(calls);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    long after = rss_kb();
    std::printf("memory: %d sendPrompt: host RSS %ld -> %ld KB, %.3f KB per call (%.0f calls/s)\n", calls, before,
                after, double(after - before) / calls, calls / took);
    before = after;
    start = Clock::now();
    waits(calls);
    took = std::chrono::duration<double>(Clock::now() - start).count();
    after = rss_kb();
    std::printf("memory: %d waitProcess: host RSS %ld -> %ld KB, %.3f KB per call (%.0f calls/s)\n", calls, before,
                after, double(after - before) / calls, calls / took);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int words = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 10000;
  try {
    recording(words);
    memory(calls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sessions_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
