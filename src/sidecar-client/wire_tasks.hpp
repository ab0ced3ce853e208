// The transport's background work: the reader (sidecar output to responses,
// events and sidecar requests), the writer task (both queues to sidecar
// input) and the task that serves one sidecar request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sidecar-client/sidecar_transport.hpp"

namespace korvane::transport {

class WireReader;
// Starts reading `output`; null when the executor's context is gone. The
// reader is no task: each wake-up of the pipe is handled on the thread where
// it lands (nothing to hop to), and it lives while a wake-up is awaited.
std::shared_ptr<WireReader> start_reader(Fd output, const rt::Executor& executor,
                                         std::weak_ptr<SidecarTransport> transport);
// Reads the pipe in place of a wake-up for up to `budget`, until something
// comes (handled like any read) or `answered` holds.
void read_briefly(WireReader& reader, std::chrono::nanoseconds budget, const std::function<bool()>& answered);

// Replies first, then the two queues in turn while both have frames.
// `after_request` runs after each write that carried a request; written
// frames the pool keeps go back to `frames`, when given.
boost::asio::awaitable<void> run_writer(Fd input, rt::Receiver<Frame> replies, rt::Receiver<Frame> requests,
                                        std::function<void()> after_request = {},
                                        std::function<bool()> crowded = {}, FramePool* frames = nullptr);

// Serves one sidecar request with `callback`, or, when it is null, answers
// with `refusal` as the error (only for replies that carry an error).
boost::asio::awaitable<void> serve_sidecar_request(protocol::SidecarRequestFrame frame, std::string key,
                                                   WireCallback callback, std::string refusal,
                                                   std::weak_ptr<SidecarTransport> transport);

// Host callback and JS bridge results carry an error text; extension
// envelopes do not.
bool reply_can_carry_error(const protocol::SidecarRequestPayload& request);

// Queues `bytes` without a wait while the queue has room. When it is full
// they stay in `bytes`, for a wait for room.
enum class Queued { Yes, Full, Closed };
Queued try_queue(rt::Sender<Frame>& sender, Frame& bytes);

// The tasks' way to the record's private parts.
struct ReaderAccess {
  static void reader_ended(SidecarTransport& t);
  static void route(SidecarTransport& t, protocol::ProtocolFrame& frame);
  static bool answer(SidecarTransport& t, std::int64_t request_id, std::span<const std::uint8_t> frame,
                     Frame* owned = nullptr);
  static FramePool& frames(SidecarTransport& t);
  static rt::Sender<Frame>& reply_sender(SidecarTransport& t);
};

}  // namespace korvane::transport
