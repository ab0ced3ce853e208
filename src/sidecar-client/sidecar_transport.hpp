// SidecarTransport: one live connection to a sidecar process, shared by every
// VM of its pool. Requests are matched to their responses by id, events go to
// every subscriber, and the sidecar's own requests to registered callbacks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "sidecar-client/child_process.hpp"
#include "sidecar-client/frame_pool.hpp"
#include "sidecar-client/transport_error.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::transport {

inline constexpr std::size_t DEFAULT_MAX_FRAME_BYTES = 16777216;
inline constexpr std::size_t MAX_PENDING_REQUESTS = 4096;
inline constexpr std::size_t REQUEST_QUEUE_CAPACITY = 4096;
inline constexpr std::size_t REPLY_QUEUE_CAPACITY = 1024;
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 4096;

using Frame = protocol::Bytes;  // one whole encoded frame, prefix and body
using WireEvent = std::pair<protocol::OwnershipScope, protocol::EventPayload>;
using EventReceiver = rt::BroadcastReceiver<WireEvent>;

using WireCallbackResult = std::expected<protocol::SidecarResponsePayload, TransportError>;
// Serves one request of the sidecar; may run on any thread, concurrently.
using WireCallbackFn =
    std::function<boost::asio::awaitable<WireCallbackResult>(protocol::SidecarRequestPayload, protocol::OwnershipScope)>;
using WireCallback = std::shared_ptr<const WireCallbackFn>;

template <class F>
WireCallback make_wire_callback(F&& f) {
  return std::make_shared<const WireCallbackFn>(std::forward<F>(f));
}

// The program to start: the given one, else $KORVANE_SIDECAR_BIN (when set and
// valid UTF-8, even empty), else "korvane-native-sidecar" from PATH.
std::string resolve_sidecar_binary_path(std::optional<std::string> program);

class SidecarTransport : public std::enable_shared_from_this<SidecarTransport> {
 public:
  using Response = std::expected<protocol::ResponsePayload, TransportError>;

  // Starts the sidecar on the runtime of the calling task; nothing is sent.
  static boost::asio::awaitable<std::expected<std::shared_ptr<SidecarTransport>, TransportError>> spawn(
      std::optional<std::string> program);
  // The same with a chosen executor and start options (environment for tests).
  static std::expected<std::shared_ptr<SidecarTransport>, TransportError> spawn_with(const SpawnOptions& options,
                                                                                     const rt::Executor& executor);

  ~SidecarTransport();

  boost::asio::awaitable<Response> request_wire(protocol::OwnershipScope ownership,
                                                protocol::RequestPayload payload);
  boost::asio::awaitable<Response> request_wire_with_frame_limit(protocol::OwnershipScope ownership,
                                                                 protocol::RequestPayload payload,
                                                                 std::optional<std::size_t> frame_limit);
  boost::asio::awaitable<Response> request_wire_bounded(protocol::OwnershipScope ownership,
                                                        protocol::RequestPayload payload, std::size_t limit);

  std::expected<Frame, TransportError> encode_wire_frame(const protocol::ProtocolFrame& frame,
                                                         std::optional<std::size_t> frame_limit) const;
  // The reader hands a request its answer as the frame's bytes, which the
  // requester decodes itself.
  std::expected<void, TransportError> register_pending_request(std::int64_t request_id,
                                                               rt::OneshotSender<Frame> reply);

  std::size_t max_frame_bytes() const { return max_frame_bytes_.load(std::memory_order_relaxed); }
  // 0 (a sidecar that names no limit) keeps the current limit.
  void set_max_frame_bytes(std::size_t limit);

  // The id the sidecar gave this connection in its answer to authentication;
  // empty before. Requests of the sidecar are served only under this id.
  std::string connection_id() const;

  EventReceiver subscribe_wire_events();
  // Events carry an implicit sequence number: how many the reader published
  // before them. The reader publishes an event before it hands over any
  // response read after it, so a response's receiver that then reads
  // `wire_events_sent` gets a bound for every event the sidecar sent first.
  struct CountedEvents {
    EventReceiver events;
    std::uint64_t first;  // sequence number of the first event it receives
  };
  CountedEvents subscribe_wire_events_counted();
  std::uint64_t wire_events_sent();
  // The first callback registered under a key stays.
  void register_wire_callback(std::string_view key, WireCallback callback);

  void kill_child();
  void fail_all_pending();

  // The reader has ended: no response will come any more (a pool replaces
  // such a connection).
  bool reader_finished() const;
  // The writer has ended: nothing more reaches the sidecar.
  bool writer_finished() const { return request_sender_.is_closed(); }

  std::size_t pending_count() const;
  pid_t child_pid() const;

  // Routing of one decoded inbound frame (the reader's step, public for tests).
  void handle_wire_frame(protocol::ProtocolFrame frame) { route_wire_frame(frame); }

 private:
  struct Private {};

 public:
  SidecarTransport(Private, ChildProcess child, rt::Executor executor, rt::Sender<Frame> requests,
                   rt::Sender<Frame> replies);

 private:
  friend struct ReaderAccess;
  friend struct PendingRequestGuard;
  // The reader routes the frame where it was decoded; its parts are moved out.
  void route_wire_frame(protocol::ProtocolFrame& frame);
  // Ends the request's record, whether it waits or decodes an answer.
  void remove_pending(std::int64_t request_id);
  // Hands `frame`, the answer to `request_id`, to its requester, or keeps it
  // while the requester decodes an earlier one; false when no such request is
  // pending.
  // `owned`, when given, holds the same bytes and is moved from when taken.
  bool answer(std::int64_t request_id, std::span<const std::uint8_t> frame, Frame* owned = nullptr);
  // After an answer that did not decode: `next` waits for the next, which
  // may already be there; false when the reader has ended.
  bool await_next_answer(std::int64_t request_id, rt::OneshotReceiver<Frame>& next);
  void dispatch_sidecar_request(protocol::SidecarRequestFrame frame);
  // Marks the reader ended (later registrations fail at once) and fails
  // every pending request.
  void reader_ended();
  void learn_connection_id(const protocol::ResponsePayload& authenticated);
  static boost::asio::awaitable<Response> send_request(std::shared_ptr<SidecarTransport> self, std::int64_t id,
                                                       Frame bytes, bool authenticates);
  WireCallback find_callback(std::string_view key) const;

  mutable std::mutex child_mutex_;
  std::optional<ChildProcess> child_;
  pid_t child_pid_ = -1;

  // Pending requests by id, in shards so that requesters and the reader on
  // different threads seldom meet on one lock. The count is taken under the
  // shard's lock for admission; `reader_ended_` is set before the shards are
  // failed, so a registration either sees it or is failed with its shard.
  // Nodes of answered requests are kept for the next registrations, so a
  // request allocates no node of its own and none is freed on the reader.
  // A request stays recorded while it decodes its answer, so that one that
  // does not decode is skipped and the next still finds it; only waiting
  // requests are counted.
  struct PendingSlot {
    std::optional<rt::OneshotSender<Frame>> waiter;  // none while the answer is decoded
    std::vector<Frame> later;                         // answers that came meanwhile
  };
  using PendingMap = std::unordered_map<std::int64_t, PendingSlot>;
  static constexpr std::size_t kSparePendingNodes = 64;
  struct PendingShard {
    std::mutex mutex;
    PendingMap requests;
    std::vector<PendingMap::node_type> spare;
  };
  PendingShard& pending_shard(std::int64_t request_id) {
    return pending_[static_cast<std::uint64_t>(request_id) % pending_.size()];
  }
  std::array<PendingShard, 8> pending_;
  std::atomic<std::size_t> pending_count_{0};
  std::atomic<bool> reader_ended_{false};

  std::mutex events_mutex_;  // the reader sends, any thread subscribes, the reader's end closes
  rt::BroadcastSender<WireEvent> events_;
  std::uint64_t events_sent_ = 0;
  bool events_closed_ = false;

  mutable std::mutex callbacks_mutex_;
  std::unordered_map<std::string, WireCallback> callbacks_;

  rt::Sender<Frame> request_sender_;
  rt::Sender<Frame> reply_sender_;

  std::atomic<std::int64_t> next_request_id_{1};
  std::atomic<std::size_t> max_frame_bytes_{DEFAULT_MAX_FRAME_BYTES};
  // Encoding draws on it; the writer, the reader and requesters give back.
  mutable FramePool frames_;

  mutable std::mutex connection_mutex_;
  std::string connection_id_;

  rt::Executor executor_;
};

}  // namespace korvane::transport
