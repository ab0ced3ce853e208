// Test equipment: a host table whose slots record what the plug-in passes,
// answer deferred calls from a script (inline, before the slot returns, or
// later from the test), and count the host buffers it released.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin-abi/owned_buf.hpp"
#include "brelt/actor_abi.h"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/block_on.hpp"

namespace korvane::plugin::testing {

using abi::Bytes;
using namespace std::chrono_literals;

inline std::atomic<int> host_frees{0};
extern "C" inline void host_free(std::uint8_t* data, std::uint64_t, std::uint64_t) {
  ++host_frees;
  delete[] data;
}

// A host allocation of `bytes`, released through `host_free`.
inline OwnedBuf host_buf(const Bytes& bytes) {
  auto* data = new std::uint8_t[bytes.size() + 1];
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return OwnedBuf{data, bytes.size(), bytes.size() + 1, &host_free};
}

inline Bytes event_bytes(std::uint32_t kind, std::uint64_t id, const Bytes& payload = {}) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(kind >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Answer {
  std::uint32_t status = BRELT_STATUS_OK;
  Bytes bytes;
};

struct Sent {
  std::uint64_t id = 0;
  bool ok = false;
  Bytes bytes;
  OwnedBuf raw{};  // the record as passed (its bytes already released)
};

class FakeHost {
 public:
  FakeHost() {
    api_.ctx = this;
    api_.retain = [](void* c) -> void* {
      std::lock_guard l(of(c).mu_);
      ++of(c).retains;
      return c;
    };
    api_.release = [](void* c) {
      std::lock_guard l(of(c).mu_);
      ++of(c).releases;
      of(c).cv_.notify_all();
    };
    api_.db_exec = [](void* c, const OwnedBuf* sql, brelt_complete_fn complete, void* done) {
      of(c).note("db_exec", abi::owned_buf::into_vec(*sql));
      of(c).answer_sql(complete, done);
    };
    api_.db_query = [](void* c, const OwnedBuf* sql, const OwnedBuf* params, brelt_complete_fn complete,
                       void* done) { of(c).statement("db_query", *sql, *params, complete, done); };
    api_.db_run = [](void* c, const OwnedBuf* sql, const OwnedBuf* params, brelt_complete_fn complete,
                     void* done) { of(c).statement("db_run", *sql, *params, complete, done); };
    api_.needs_migration = [](void* c) -> std::int32_t {
      of(c).note("needs_migration");
      return of(c).migrate ? 1 : 0;
    };
    api_.next_event = [](void* c, brelt_complete_fn complete, void* done) {
      auto& h = of(c);
      h.note("next_event");
      std::unique_lock l(h.mu_);
      h.pending_ = {complete, done};
      h.deliver(l);
    };
    api_.reply_ok = [](void* c, std::uint64_t id, const OwnedBuf* b) { of(c).sent(id, true, *b); };
    api_.reply_err = [](void* c, std::uint64_t id, const OwnedBuf* b) { of(c).sent(id, false, *b); };
    api_.ready = [](void* c, std::uint32_t, std::uint32_t, const void*) -> std::int32_t {
      of(c).note("ready");
      return 0;
    };
    api_.broadcast = [](void* c, const OwnedBuf* name, const OwnedBuf* payload) {
      of(c).note("broadcast", abi::owned_buf::into_vec(*name));
      (void)abi::owned_buf::into_vec(*payload);
    };
    api_.log = [](void* c, std::uint32_t, const std::uint8_t* text, std::uint64_t len) {
      of(c).note("log", Bytes(text, text + len));
    };
  }

  // An engine ends a request still outstanding when the instance goes.
  ~FakeHost() {
    if (auto late = take_pending()) {
      const SendResult r{BRELT_STATUS_FAILED, 0, host_buf({})};
      late->first(late->second, &r);
    }
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // The table as brelt_actor_run hands it over: one reference already taken.
  HostApi adopted() {
    std::lock_guard l(mu_);
    ++retains;
    return api_;
  }

  // Answers the outstanding next_event, or the next one, in order.
  void push_event(Answer a) {
    std::unique_lock l(mu_);
    events_.push_back(std::move(a));
    deliver(l);
  }

  // The outstanding next_event's completion, taken out of the host's hands.
  std::optional<std::pair<brelt_complete_fn, void*>> take_pending() {
    std::lock_guard l(mu_);
    return std::exchange(pending_, std::nullopt);
  }

  bool wait(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, bound, done);
  }
  bool wait_pending() {
    return wait([&] { return pending_.has_value(); });
  }
  std::vector<Sent> replies_snapshot() {
    std::lock_guard l(mu_);
    return replies;
  }
  std::vector<std::string> calls_snapshot() {
    std::lock_guard l(mu_);
    return calls;
  }

  // Answers of db_exec/db_query/db_run, in order (an empty success when none is left).
  std::deque<Answer> sql_answers;
  bool migrate = false;

  // Guarded by the mutex; read them through wait() or the snapshots while a task runs.
  std::uint64_t retains = 0, releases = 0;
  std::vector<std::string> calls;
  std::vector<Bytes> call_bytes;
  std::vector<Sent> replies;

 private:
  static FakeHost& of(void* c) { return *static_cast<FakeHost*>(c); }

  void note(std::string slot, Bytes bytes = {}) {
    std::lock_guard l(mu_);
    calls.push_back(std::move(slot));
    call_bytes.push_back(std::move(bytes));
    cv_.notify_all();
  }

  void sent(std::uint64_t id, bool ok, const OwnedBuf& b) {
    Sent s{id, ok, {}, b};
    s.bytes = abi::owned_buf::into_vec(b);
    std::lock_guard l(mu_);
    calls.push_back(ok ? "reply_ok" : "reply_err");
    call_bytes.push_back(s.bytes);
    replies.push_back(std::move(s));
    cv_.notify_all();
  }

  void statement(const char* slot, const OwnedBuf& sql, const OwnedBuf& params, brelt_complete_fn complete,
                 void* done) {
    note(slot, abi::owned_buf::into_vec(sql));
    (void)abi::owned_buf::into_vec(params);
    answer_sql(complete, done);
  }

  // Completes inline: before the slot call returns.
  void answer_sql(brelt_complete_fn complete, void* done) {
    Answer a;
    {
      std::lock_guard l(mu_);
      if (!sql_answers.empty()) {
        a = std::move(sql_answers.front());
        sql_answers.pop_front();
      }
    }
    const SendResult r{a.status, 0, host_buf(a.bytes)};
    complete(done, &r);
  }

  void deliver(std::unique_lock<std::mutex>& l) {
    if (!pending_ || events_.empty()) {
      cv_.notify_all();
      return;
    }
    auto [complete, done] = *std::exchange(pending_, std::nullopt);
    Answer a = std::move(events_.front());
    events_.pop_front();
    l.unlock();
    const SendResult r{a.status, 0, host_buf(a.bytes)};
    complete(done, &r);
    l.lock();
    cv_.notify_all();
  }

  HostApi api_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> events_;
  std::optional<std::pair<brelt_complete_fn, void*>> pending_;
};

using korvane::testing::block_on;

}  // namespace korvane::plugin::testing
