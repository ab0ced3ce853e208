// HostCtx: one holder's reference to an instance's host table. Every call
// into the engine for that instance goes through one: SQL, events, replies,
// broadcasts, log lines. Copying retains the host context, dropping
// releases it; the record is immutable and shared by no one, so it takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin-abi/owned_buf.hpp"
#include "actor-plugin/host_result.hpp"
#include "brelt/actor_abi.h"
#include "runtime/oneshot.hpp"

namespace korvane::plugin {

struct HostEvent {
  std::uint32_t kind = 0;
  std::uint64_t request_id = 0;
  util::HeldBytes payload;  // in the host's buffer, after the header
};

// The waiting end of one deferred host call.
using PendingCompletion = rt::OneshotReceiver<HostResult>;

class HostCtx {
 public:
  // Takes over the reference that `api.ctx` carries (no retain).
  static HostCtx adopt(const HostApi& api) { return HostCtx(api); }

  HostCtx(const HostCtx& other);
  HostCtx& operator=(const HostCtx& other);
  HostCtx(HostCtx&& other) noexcept;
  HostCtx& operator=(HostCtx&& other) noexcept;
  ~HostCtx();

  bool needs_migration() const;
  boost::asio::awaitable<std::expected<void, std::string>> db_exec(std::string script) const;
  // Answers are held in the host's buffer, not copied out.
  boost::asio::awaitable<std::expected<util::HeldBytes, std::string>> db_query(std::string sql,
                                                                               abi::Bytes params) const;
  boost::asio::awaitable<std::expected<util::HeldBytes, std::string>> db_run(std::string sql, abi::Bytes params) const;
  boost::asio::awaitable<std::expected<util::HeldBytes, std::string>> submit_sql(brelt_db_stmt_fn slot,
                                                                                 std::string sql,
                                                                                 abi::Bytes params) const;
  // Issues next_event; the caller waits on the returned completion (and may
  // abandon it: the host's later answer is then released unread).
  PendingCompletion request_next_event() const;
  boost::asio::awaitable<std::optional<HostEvent>> next_event() const;

  void reply_ok(std::uint64_t request_id, abi::Bytes result) const;
  void reply_err(std::uint64_t request_id, std::string_view message) const;
  void ready() const;
  void broadcast(std::string_view name, abi::Bytes payload) const;
  void log(std::uint32_t level, std::string_view text) const;

  const HostApi& table() const { return api_; }

 private:
  explicit HostCtx(const HostApi& api) : api_(api) {}
  void release() noexcept;
  HostApi api_;  // api_.ctx is null in a moved-from holder
};

namespace host_ctx {

// Status 0: the bytes, held where the host put them; otherwise the bytes as
// lossy UTF-8 are the error (and the buffer is released at once).
std::expected<util::HeldBytes, std::string> decode_result(HostResult result);
// An event of at least 12 bytes after a status 0; none otherwise.
std::optional<HostEvent> decode_event(HostResult result);

// The completion function handed to the host with every deferred call.
extern "C" void complete(void* done, const SendResult* result);

}  // namespace host_ctx
}  // namespace korvane::plugin
