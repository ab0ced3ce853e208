#include "sidecar-client/sidecar_transport.hpp"

#include <algorithm>
#include <cstdlib>

#include "runtime/task.hpp"
#include "sidecar-client/answer_frame.hpp"
#include "sidecar-client/transport_log.hpp"
#include "sidecar-client/wire_tasks.hpp"
#include "util/text.hpp"

namespace korvane::transport {

using protocol::OwnershipScope;
using protocol::ResponsePayload;

namespace {

// About twice a small request's round trip to a sidecar that answers at once.
constexpr std::chrono::microseconds kLoneAnswerWait{50};

boost::asio::awaitable<SidecarTransport::Response> failed(TransportError e) { co_return std::unexpected(std::move(e)); }

std::string_view connection_of(const OwnershipScope& scope) {
  return std::visit([](const auto& s) -> std::string_view { return s.connection_id; }, scope);
}

// The answer in a frame the reader routed by its id; none, as the reader
// logs any frame the codec rejects, when it does not decode.
std::optional<ResponsePayload> decode_answer(std::span<const std::uint8_t> bytes) {
  auto head = answer_head(bytes);
  if (!head) return std::nullopt;  // the reader routes only answers
  auto payload = decode_answer_rest(bytes, *head);
  if (!payload) {
    log_warning("failed to decode sidecar frame", {{"error", payload.error().debug()}});
    return std::nullopt;
  }
  return std::move(*payload);
}

}  // namespace

// Removes its request from `pending` however the request ends, also when the
// caller abandons it while it waits.
struct PendingRequestGuard {
  SidecarTransport& transport;
  std::int64_t request_id;
  ~PendingRequestGuard() { transport.remove_pending(request_id); }
};

void ReaderAccess::reader_ended(SidecarTransport& t) { t.reader_ended(); }
void ReaderAccess::route(SidecarTransport& t, protocol::ProtocolFrame& frame) { t.route_wire_frame(frame); }
bool ReaderAccess::answer(SidecarTransport& t, std::int64_t request_id, std::span<const std::uint8_t> frame,
                          Frame* owned) {
  return t.answer(request_id, frame, owned);
}
FramePool& ReaderAccess::frames(SidecarTransport& t) { return t.frames_; }
rt::Sender<Frame>& ReaderAccess::reply_sender(SidecarTransport& t) { return t.reply_sender_; }

std::string resolve_sidecar_binary_path(std::optional<std::string> program) {
  if (program) return std::move(*program);
  if (const char* value = std::getenv("KORVANE_SIDECAR_BIN"); value && util::is_valid_utf8(value)) return value;
  return "korvane-native-sidecar";
}

boost::asio::awaitable<std::expected<std::shared_ptr<SidecarTransport>, TransportError>> SidecarTransport::spawn(
    std::optional<std::string> program) {
  SpawnOptions options{.program = resolve_sidecar_binary_path(std::move(program))};
  co_return spawn_with(options, rt::Executor::current());
}

std::expected<std::shared_ptr<SidecarTransport>, TransportError> SidecarTransport::spawn_with(
    const SpawnOptions& options, const rt::Executor& executor) {
  // Without a runtime the reader and writer would never run.
  if (!executor.is_running())
    return std::unexpected(TransportError::sidecar("failed to spawn sidecar '" + options.program +
                                                   "': no running runtime"));
  auto child = ChildProcess::spawn(options);
  if (!child) {
    return std::unexpected(
        TransportError::sidecar("failed to spawn sidecar '" + options.program + "': " + child.error()));
  }
  Fd input = child->take_stdin();
  if (!input) return std::unexpected(TransportError::sidecar("sidecar stdin was not piped"));
  Fd output = child->take_stdout();
  if (!output) return std::unexpected(TransportError::sidecar("sidecar stdout was not piped"));

  auto [request_tx, request_rx] = rt::mpsc<Frame>(REQUEST_QUEUE_CAPACITY);
  auto [reply_tx, reply_rx] = rt::mpsc<Frame>(REPLY_QUEUE_CAPACITY);
  auto transport = std::make_shared<SidecarTransport>(Private{}, std::move(*child), executor, std::move(request_tx),
                                                      std::move(reply_tx));
  auto reader = start_reader(std::move(output), executor, transport);
  if (!reader)
    return std::unexpected(TransportError::sidecar("failed to spawn sidecar '" + options.program +
                                                   "': no running runtime"));
  // A lone request's answer is read by the thread that wrote it, while it
  // comes soon: no wake-up, no hand-over to another thread.
  auto read_answer = [reader, weak = std::weak_ptr<SidecarTransport>(transport)] {
    auto t = weak.lock();
    if (t && t->pending_count() == 1) read_briefly(*reader, kLoneAnswerWait, [&] { return t->pending_count() == 0; });
  };
  auto crowded = [weak = std::weak_ptr<SidecarTransport>(transport)] {
    auto t = weak.lock();
    return t && t->pending_count() > 1;
  };
  rt::spawn(executor, run_writer(std::move(input), std::move(reply_rx), std::move(request_rx), read_answer, crowded,
                                 &transport->frames_))
      .detach();
  return transport;
}

SidecarTransport::SidecarTransport(Private, ChildProcess child, rt::Executor executor, rt::Sender<Frame> requests,
                                   rt::Sender<Frame> replies)
    : child_pid_(child.pid()),
      events_(rt::broadcast<WireEvent>(EVENT_CHANNEL_CAPACITY).first),
      request_sender_(std::move(requests)),
      reply_sender_(std::move(replies)),
      executor_(std::move(executor)) {
  child_.emplace(std::move(child));
}

SidecarTransport::~SidecarTransport() {
  // The child goes first, as the record's first field: its process is killed.
  kill_child();
}

boost::asio::awaitable<SidecarTransport::Response> SidecarTransport::request_wire(OwnershipScope ownership,
                                                                                   protocol::RequestPayload payload) {
  return request_wire_with_frame_limit(std::move(ownership), std::move(payload), std::nullopt);
}

boost::asio::awaitable<SidecarTransport::Response> SidecarTransport::request_wire_bounded(
    OwnershipScope ownership, protocol::RequestPayload payload, std::size_t limit) {
  return request_wire_with_frame_limit(std::move(ownership), std::move(payload), limit);
}

// Everything up to the encoded frame happens here, outside the coroutine, so
// that its frame holds no payload and stays within the runtime's recycled
// blocks (a test counts the frames that miss them).
boost::asio::awaitable<SidecarTransport::Response> SidecarTransport::request_wire_with_frame_limit(
    OwnershipScope ownership, protocol::RequestPayload payload, std::optional<std::size_t> frame_limit) {
  const std::int64_t id = next_request_id_.fetch_add(1, std::memory_order_relaxed);
  const bool authenticates = std::holds_alternative<protocol::AuthenticateRequest>(payload);
  auto bytes = encode_wire_frame(
      protocol::RequestFrame{protocol::wire::protocol_schema(), id, std::move(ownership), std::move(payload)},
      frame_limit);
  if (!bytes) return failed(std::move(bytes.error()));
  return send_request(shared_from_this(), id, std::move(*bytes), authenticates);
}

boost::asio::awaitable<SidecarTransport::Response> SidecarTransport::send_request(
    std::shared_ptr<SidecarTransport> self, std::int64_t id, Frame bytes, bool authenticates) {
  auto [reply_tx, reply_rx] = rt::oneshot<Frame>();
  if (auto admitted = self->register_pending_request(id, std::move(reply_tx)); !admitted)
    co_return std::unexpected(std::move(admitted.error()));
  PendingRequestGuard guard{*self, id};

  // Locals here stay few and small: the coroutine's frame must fit the
  // runtime's recycled blocks (counted by a test).
  // Waits for room only when the queue is full.
  Queued queued = try_queue(self->request_sender_, bytes);
  if (queued == Queued::Full && co_await self->request_sender_.send(std::move(bytes))) queued = Queued::Yes;
  if (queued != Queued::Yes) co_return std::unexpected(TransportError::sidecar("sidecar transport closed"));
  for (;;) {
    auto answer = co_await reply_rx.recv();
    if (!answer) break;
    auto reply = decode_answer(*answer);
    self->frames_.give_back(std::move(*answer));  // the reply holds copies
    if (reply) {
      if (authenticates) self->learn_connection_id(*reply);
      co_return std::move(*reply);
    }
    // Skipped like any frame the codec rejects: the request waits on.
    if (!self->await_next_answer(id, reply_rx)) break;
  }
  co_return std::unexpected(TransportError::sidecar("sidecar transport disconnected"));
}

std::expected<Frame, TransportError> SidecarTransport::encode_wire_frame(const protocol::ProtocolFrame& frame,
                                                                         std::optional<std::size_t> frame_limit) const {
  std::size_t limit = max_frame_bytes();
  if (frame_limit) limit = std::min(limit, *frame_limit);
  Frame bytes = frames_.take();
  if (auto ok = protocol::WireFrameCodec{limit}.encode_into(frame, bytes); !ok)
    return std::unexpected(TransportError::protocol(std::move(ok.error())));
  return bytes;
}

std::expected<void, TransportError> SidecarTransport::register_pending_request(
    std::int64_t request_id, rt::OneshotSender<Frame> reply) {
  PendingShard& shard = pending_shard(request_id);
  std::unique_lock lock(shard.mutex);
  // Once the reader has ended nothing would ever answer.
  if (reader_ended_.load(std::memory_order_acquire))
    return std::unexpected(TransportError::sidecar("sidecar transport disconnected"));
  if (pending_count_.fetch_add(1, std::memory_order_relaxed) >= MAX_PENDING_REQUESTS) {
    pending_count_.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();  // `reply` is destroyed unlocked: its receiver sees it closed
    return std::unexpected(TransportError::sidecar("sidecar pending request limit exceeded: at most " +
                                                   std::to_string(MAX_PENDING_REQUESTS) +
                                                   " requests can be in flight"));
  }
  if (shard.spare.empty()) {
    shard.requests.try_emplace(request_id, PendingSlot{std::move(reply), {}});
  } else {
    PendingMap::node_type node = std::move(shard.spare.back());
    shard.spare.pop_back();
    node.key() = request_id;
    node.mapped().waiter.emplace(std::move(reply));
    shard.requests.insert(std::move(node));
  }
  return {};
}

void SidecarTransport::set_max_frame_bytes(std::size_t limit) {
  if (limit != 0) max_frame_bytes_.store(limit, std::memory_order_relaxed);
}

std::string SidecarTransport::connection_id() const {
  std::lock_guard lock(connection_mutex_);
  return connection_id_;
}

void SidecarTransport::learn_connection_id(const ResponsePayload& got) {
  if (const auto* auth = std::get_if<protocol::AuthenticatedResponse>(&got)) {
    std::lock_guard lock(connection_mutex_);
    connection_id_ = auth->connection_id;
  }
}

EventReceiver SidecarTransport::subscribe_wire_events() { return subscribe_wire_events_counted().events; }

SidecarTransport::CountedEvents SidecarTransport::subscribe_wire_events_counted() {
  std::lock_guard lock(events_mutex_);
  if (!events_closed_) return {events_.subscribe(), events_sent_};
  // The connection has ended: a receiver that reports it at once.
  return {rt::broadcast<WireEvent>(1).second, events_sent_};
}

std::uint64_t SidecarTransport::wire_events_sent() {
  std::lock_guard lock(events_mutex_);
  return events_sent_;
}

void SidecarTransport::register_wire_callback(std::string_view key, WireCallback callback) {
  std::lock_guard lock(callbacks_mutex_);
  callbacks_.try_emplace(std::string(key), std::move(callback));
}

WireCallback SidecarTransport::find_callback(std::string_view key) const {
  std::lock_guard lock(callbacks_mutex_);
  auto it = callbacks_.find(std::string(key));
  return it == callbacks_.end() ? nullptr : it->second;
}

void SidecarTransport::kill_child() {
  std::optional<ChildProcess> child;
  std::lock_guard lock(child_mutex_);
  child.swap(child_);
  if (child) child->kill();  // the reaper thread collects it
}

pid_t SidecarTransport::child_pid() const { return child_pid_; }

bool SidecarTransport::answer(std::int64_t request_id, std::span<const std::uint8_t> frame, Frame* owned) {
  auto take = [&] { return owned ? std::move(*owned) : Frame(frame.begin(), frame.end()); };
  std::optional<rt::OneshotSender<Frame>> waiter;
  {
    PendingShard& shard = pending_shard(request_id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.requests.find(request_id);
    if (it == shard.requests.end()) return false;
    if (!it->second.waiter) {
      it->second.later.push_back(take());
      return true;
    }
    waiter.swap(it->second.waiter);
    pending_count_.fetch_sub(1, std::memory_order_relaxed);
  }
  (void)std::move(*waiter).send(take());  // a requester that gave up drops it
  return true;
}

bool SidecarTransport::await_next_answer(std::int64_t request_id, rt::OneshotReceiver<Frame>& next) {
  auto [tx, rx] = rt::oneshot<Frame>();
  next = std::move(rx);
  std::optional<Frame> waiting;
  {
    PendingShard& shard = pending_shard(request_id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.requests.find(request_id);
    if (it == shard.requests.end()) return false;  // the reader ended and failed every request
    std::vector<Frame>& later = it->second.later;
    if (later.empty()) {
      it->second.waiter.emplace(std::move(tx));
      pending_count_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    waiting.emplace(std::move(later.front()));
    later.erase(later.begin());
  }
  (void)std::move(tx).send(std::move(*waiting));
  return true;
}

void SidecarTransport::remove_pending(std::int64_t request_id) {
  PendingSlot gone;  // destroyed unlocked
  PendingShard& shard = pending_shard(request_id);
  std::lock_guard lock(shard.mutex);
  auto node = shard.requests.extract(request_id);
  if (!node) return;
  if (node.mapped().waiter) pending_count_.fetch_sub(1, std::memory_order_relaxed);
  std::swap(gone, node.mapped());
  if (shard.spare.size() < kSparePendingNodes) shard.spare.push_back(std::move(node));
}

void SidecarTransport::fail_all_pending() {
  for (PendingShard& shard : pending_) {
    PendingMap failed;
    {
      std::lock_guard lock(shard.mutex);
      failed.swap(shard.requests);
      pending_count_.fetch_sub(std::ranges::count_if(failed, [](const auto& p) { return p.second.waiter.has_value(); }),
                               std::memory_order_relaxed);
    }
    // `failed` goes here, unlocked: every waiter sees its slot closed.
  }
}

void SidecarTransport::reader_ended() {
  reader_ended_.store(true, std::memory_order_release);
  fail_all_pending();
  // No event will come any more: every subscriber sees the stream close
  // (after what it has not read yet), so no wait for an event outlives the
  // connection.
  rt::BroadcastSender<WireEvent> closing;
  {
    std::lock_guard lock(events_mutex_);
    events_closed_ = true;
    closing = std::move(events_);
  }
}

bool SidecarTransport::reader_finished() const { return reader_ended_.load(std::memory_order_acquire); }

std::size_t SidecarTransport::pending_count() const { return pending_count_.load(std::memory_order_relaxed); }

void SidecarTransport::route_wire_frame(protocol::ProtocolFrame& frame) {
  std::visit(
      [&](auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, protocol::ResponseFrame>) {
          // The reader routes answers undecoded; a decoded one comes only
          // from a test, or for an id that waits for nothing.
          const std::int64_t id = f.request_id;
          auto bytes = protocol::WireFrameCodec{SIZE_MAX}.encode(protocol::ProtocolFrame(std::move(f)));
          if (!bytes || !answer(id, *bytes))
            log_warning("response for unknown request id", {{"request_id", std::to_string(id)}});
        } else if constexpr (std::is_same_v<F, protocol::EventFrame>) {
          std::lock_guard lock(events_mutex_);
          ++events_sent_;
          events_.send(WireEvent{std::move(f.ownership), std::move(f.payload)});
        } else if constexpr (std::is_same_v<F, protocol::SidecarRequestFrame>) {
          dispatch_sidecar_request(std::move(f));
        } else {
          log_warning("unexpected inbound frame on host transport");
        }
      },
      frame);
}

void SidecarTransport::dispatch_sidecar_request(protocol::SidecarRequestFrame frame) {
  std::string key(protocol::callback_key(frame.payload));
  WireCallback callback;
  std::string refusal;
  std::string_view scope_connection = connection_of(frame.ownership);
  if (std::string own = connection_id(); own.empty() || scope_connection != own) {
    // Only this connection's own scopes are served.
    log_warning("sidecar request for another connection",
                {{"key", key}, {"connection_id", util::quote_debug(scope_connection)}});
    refusal = "sidecar request refused: connection " + util::quote_debug(scope_connection) +
              " is not this connection";
  } else if (!(callback = find_callback(key))) {
    log_warning("no callback registered for sidecar request", {{"key", key}});
    refusal = "no callback registered for sidecar request: " + key;
  }
  // A refusal is still answered where the reply carries an error.
  if (!callback && !reply_can_carry_error(frame.payload)) return;
  rt::spawn(executor_, serve_sidecar_request(std::move(frame), std::move(key), std::move(callback),
                                             std::move(refusal), weak_from_this()))
      .detach();
}

}  // namespace korvane::transport
