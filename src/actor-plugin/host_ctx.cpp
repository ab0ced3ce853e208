#include "actor-plugin/host_ctx.hpp"

#include <memory>
#include <utility>

#include "util/text.hpp"

namespace korvane::plugin {

namespace {

using abi::Bytes;
namespace owned_buf = abi::owned_buf;

struct Done {
  rt::OneshotSender<HostResult> tx;
};

// Creates the channel of one deferred call and hands `done` to `call`, which
// passes it to the slot. The host may complete before the slot returns.
template <class Call>
PendingCompletion start_deferred(Call&& call) {
  auto [tx, rx] = rt::oneshot<HostResult>();
  call(new Done{std::move(tx)});
  return std::move(rx);
}

// A closed channel reads as {status 4}. Awaited by the caller itself: a
// coroutine of its own would cost every host call one more frame.
template <class R>
HostResult received(R r) {
  return r ? std::move(*r) : HostResult();
}

std::uint64_t read_le(std::span<const std::uint8_t> b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

HostCtx::HostCtx(const HostCtx& other) : api_(other.api_) {
  if (api_.ctx != nullptr) api_.ctx = api_.retain(other.api_.ctx);
}

HostCtx& HostCtx::operator=(const HostCtx& other) {
  if (this != &other) *this = HostCtx(other);
  return *this;
}

HostCtx::HostCtx(HostCtx&& other) noexcept : api_(other.api_) { other.api_.ctx = nullptr; }

HostCtx& HostCtx::operator=(HostCtx&& other) noexcept {
  if (this != &other) {
    release();
    api_ = other.api_;
    other.api_.ctx = nullptr;
  }
  return *this;
}

HostCtx::~HostCtx() { release(); }

void HostCtx::release() noexcept {
  if (api_.ctx != nullptr) api_.release(std::exchange(api_.ctx, nullptr));
}

bool HostCtx::needs_migration() const { return api_.needs_migration(api_.ctx) != 0; }

boost::asio::awaitable<std::expected<void, std::string>> HostCtx::db_exec(std::string script) const {
  auto rx = start_deferred([&](Done* done) {
    const OwnedBuf sql = owned_buf::from_text(script);
    api_.db_exec(api_.ctx, &sql, &host_ctx::complete, done);
  });
  auto r = host_ctx::decode_result(received(co_await rx.recv()));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<util::HeldBytes, std::string>> HostCtx::submit_sql(brelt_db_stmt_fn slot,
                                                                                       std::string sql,
                                                                                       Bytes params) const {
  auto rx = start_deferred([&](Done* done) {
    const OwnedBuf sql_buf = owned_buf::from_text(sql);
    const OwnedBuf params_buf = owned_buf::adopt_vec(std::move(params));
    slot(api_.ctx, &sql_buf, &params_buf, &host_ctx::complete, done);
  });
  co_return host_ctx::decode_result(received(co_await rx.recv()));
}

boost::asio::awaitable<std::expected<util::HeldBytes, std::string>> HostCtx::db_query(std::string sql,
                                                                                     Bytes params) const {
  return submit_sql(api_.db_query, std::move(sql), std::move(params));
}

boost::asio::awaitable<std::expected<util::HeldBytes, std::string>> HostCtx::db_run(std::string sql,
                                                                                   Bytes params) const {
  return submit_sql(api_.db_run, std::move(sql), std::move(params));
}

PendingCompletion HostCtx::request_next_event() const {
  return start_deferred([&](Done* done) { api_.next_event(api_.ctx, &host_ctx::complete, done); });
}

boost::asio::awaitable<std::optional<HostEvent>> HostCtx::next_event() const {
  auto rx = request_next_event();
  co_return host_ctx::decode_event(received(co_await rx.recv()));
}

void HostCtx::reply_ok(std::uint64_t request_id, Bytes result) const {
  const OwnedBuf buf = owned_buf::adopt_vec(std::move(result));
  api_.reply_ok(api_.ctx, request_id, &buf);
}

void HostCtx::reply_err(std::uint64_t request_id, std::string_view message) const {
  const OwnedBuf buf = owned_buf::from_text(message);
  api_.reply_err(api_.ctx, request_id, &buf);
}

void HostCtx::ready() const { (void)api_.ready(api_.ctx, 1, 1, nullptr); }

void HostCtx::broadcast(std::string_view name, Bytes payload) const {
  const OwnedBuf name_buf = owned_buf::from_text(name);
  const OwnedBuf payload_buf = owned_buf::adopt_vec(std::move(payload));
  api_.broadcast(api_.ctx, &name_buf, &payload_buf);
}

void HostCtx::log(std::uint32_t level, std::string_view text) const {
  api_.log(api_.ctx, level, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

namespace host_ctx {

std::expected<util::HeldBytes, std::string> decode_result(HostResult result) {
  if (result.status() == BRELT_STATUS_OK) return HostResult::hold(std::move(result));
  return std::unexpected(util::utf8_lossy(result.bytes()));
}

std::optional<HostEvent> decode_event(HostResult result) {
  if (result.status() != BRELT_STATUS_OK) return std::nullopt;  // the buffer is released unread
  const auto bytes = result.bytes();
  if (bytes.size() < BRELT_EVENT_HEADER_LEN) return std::nullopt;
  HostEvent ev{static_cast<std::uint32_t>(read_le(bytes, 0, 4)), read_le(bytes, 4, 8), {}};
  ev.payload = HostResult::hold(std::move(result));
  ev.payload.drop_front(BRELT_EVENT_HEADER_LEN);
  if (ev.payload.empty()) ev.payload.reset();  // nothing to hold the buffer for
  return ev;
}

extern "C" void complete(void* done, const SendResult* result) {
  std::unique_ptr<Done> d(static_cast<Done*>(done));
  HostResult owned(*result);  // copied: the host may reuse the record at once
  try {
    // A waiter that is gone gets nothing; the value handed back releases the buffer.
    (void)std::move(d->tx).send(std::move(owned));
  } catch (...) {
    // Nothing unwinds into the engine; the result is released with `owned`.
  }
}

}  // namespace host_ctx
}  // namespace korvane::plugin
