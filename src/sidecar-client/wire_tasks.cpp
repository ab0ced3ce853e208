#include "sidecar-client/wire_tasks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/select.hpp"
#include "runtime/strand.hpp"
#include "runtime/task.hpp"
#include "sidecar-client/answer_frame.hpp"
#include "sidecar-client/transport_log.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::transport {
namespace {

namespace asio = boost::asio;
using Stream = asio::posix::stream_descriptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Frames the writer sends with one system call when several wait.
constexpr std::size_t kMaxBatchFrames = 64;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

// Every byte of `frames`, repeating partial writes; false on an error or a
// write that takes nothing. SIGPIPE never reaches the engine's process.
// `iov` is the caller's, kept between batches: on this coroutine's frame it
// would take it past the runtime's recycled blocks, one allocation a batch.
asio::awaitable<bool> write_all(Stream& stream, const std::vector<Frame>& frames, std::vector<iovec>& iov) {
  iov.clear();
  for (const Frame& f : frames) iov.push_back({const_cast<std::uint8_t*>(f.data()), f.size()});
  const std::size_t count = iov.size();
  std::size_t first = 0;
  while (first < count) {
    long n = writev_no_sigpipe(stream.native_handle(), iov.data() + first, static_cast<int>(count - first));
    if (n > 0) {
      auto left = static_cast<std::size_t>(n);
      while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await stream.async_wait(Stream::wait_write, use_tuple);
      if (ec) co_return false;
    } else {
      co_return false;
    }
  }
  co_return true;
}

// What an error answer to a request must repeat: its kind and call id.
struct ErrorShape {
  std::size_t kind;
  std::string call_id;
};

std::optional<ErrorShape> error_shape(const protocol::SidecarRequestPayload& request) {
  if (const auto* call = std::get_if<protocol::HostCallbackRequest>(&request))
    return ErrorShape{request.index(), call->invocation_id};
  if (const auto* call = std::get_if<protocol::JsBridgeCallRequest>(&request))
    return ErrorShape{request.index(), call->call_id};
  return std::nullopt;
}

std::optional<protocol::SidecarResponsePayload> error_reply(const std::optional<ErrorShape>& shape,
                                                            std::string text) {
  if (!shape) return std::nullopt;
  if (shape->kind == 0) return protocol::HostCallbackResultResponse{shape->call_id, std::nullopt, std::move(text)};
  return protocol::JsBridgeResultResponse{shape->call_id, std::nullopt, std::move(text)};
}

}  // namespace

bool reply_can_carry_error(const protocol::SidecarRequestPayload& request) {
  return error_shape(request).has_value();
}

// Whole frames are split where they lie in one retained buffer, so a burst
// of small frames costs one system call; an answer's bytes go to its
// requester undecoded, other frames are decoded here. A wait for readiness is always
// armed before the pipe is read: bytes that come after a read raise a fresh
// wake-up, and nothing is read twice or missed, whoever reads.
class WireReader : public std::enable_shared_from_this<WireReader> {
 public:
  WireReader(const asio::io_context::executor_type& ex, Fd output, std::weak_ptr<SidecarTransport> transport)
      : ctx_(ex.context()), stream_(ex, output.release()), transport_(std::move(transport)) {
    boost::system::error_code ignored;
    stream_.non_blocking(true, ignored);
  }

  void arm() {
    stream_.async_wait(Stream::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      self->on_ready(ec);
    });
  }

  void read_briefly(std::chrono::nanoseconds budget, const std::function<bool()>& answered) {
    const auto until = std::chrono::steady_clock::now() + budget;
    do {
      if (answered()) return;
      std::unique_lock lock(mutex_, std::try_to_lock);
      if (!lock) continue;  // another thread reads: it may be taking the answer
      if (ended_ || read_some() != Got::Empty) return;
    } while (std::chrono::steady_clock::now() < until);
  }

 private:
  enum class Got { Data, Filled, Empty, End };
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  // The requests and subscribers it wakes run on this thread once it is
  // done reading (no idle thread is woken for each), outside its lock.
  void on_ready(boost::system::error_code ec) {
    rt::detail::GatherWakes woken(ctx_);
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      if (ec) return end();
      arm();
      Got got;
      while ((got = read_some()) == Got::Filled) {
      }
    }
    woken.finish();
  }

  // One read (mutex held), then every whole frame it completed.
  Got read_some() {
    if (!large_.empty()) return read_large();
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == capacity_) {  // a frame begun at the back: move it to the front
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const std::size_t room = capacity_ - end_;
    const long n = read_into(buffer_.get() + end_, room);
    if (n < 0) return Got::Empty;
    if (n == 0) return Got::End;
    end_ += static_cast<std::size_t>(n);
    if (!handle_frames()) {
      end();
      return Got::End;
    }
    return static_cast<std::size_t>(n) == room ? Got::Filled : Got::Data;
  }

  // The bytes read, -1 when none wait, 0 at the end (which ends the reader).
  long read_into(std::uint8_t* to, std::size_t room) {
    long n;
    do n = ::read(stream_.native_handle(), to, room);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    if (n <= 0) {
      end();
      return 0;
    }
    return n;
  }

  // A frame larger than the buffer is read straight into its own bytes,
  // which its requester then takes: no grown buffer, no copy.
  Got read_large() {
    const std::size_t room = large_.size() - large_filled_;
    const long n = read_into(large_.data() + large_filled_, room);
    if (n < 0) return Got::Empty;
    if (n == 0) return Got::End;
    large_filled_ += static_cast<std::size_t>(n);
    if (large_filled_ < large_.size()) return Got::Filled;
    auto transport = transport_.lock();
    if (!transport) {
      transport_.reset();
      end();
      return Got::End;
    }
    Frame whole = std::move(large_);
    large_.clear();
    large_filled_ = 0;
    handle_frame(*transport, whole, transport->max_frame_bytes(), &whole);
    ReaderAccess::frames(*transport).give_back(std::move(whole));
    return Got::Filled;
  }

  // False when reading cannot go on.
  bool handle_frames() {
    auto transport = transport_.lock();
    if (!transport) {
      transport_.reset();
      return false;
    }
    while (end_ - begin_ >= protocol::kFramePrefixBytes) {
      const std::uint8_t* p = buffer_.get() + begin_;
      const std::uint32_t n = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
                              std::uint32_t(p[3]);
      const std::size_t limit = transport->max_frame_bytes();  // once per frame
      if (n > limit) {
        log_warning("sidecar frame exceeds negotiated limit",
                    {{"size", std::to_string(n)}, {"max", std::to_string(limit)}});
        return false;
      }
      const std::size_t whole = std::size_t{n} + protocol::kFramePrefixBytes;
      if (end_ - begin_ < whole) {
        if (whole > capacity_) {
          // A kept buffer only when it can hold the frame: else it would be freed at once.
          if (whole <= FramePool::kMaxKeptBytes) large_ = ReaderAccess::frames(*transport).take();
          large_.resize(whole);
          large_filled_ = end_ - begin_;
          std::memcpy(large_.data(), p, large_filled_);
          begin_ = end_ = 0;
        }
        break;
      }
      begin_ += whole;
      handle_frame(*transport, std::span<const std::uint8_t>(p, whole), limit, nullptr);
    }
    return true;
  }

  // `owned`, when given, holds the same bytes and may be taken.
  static void handle_frame(SidecarTransport& transport, std::span<const std::uint8_t> bytes, std::size_t limit,
                           Frame* owned) {
    // An answer is decoded by its requester: the reader only routes it.
    if (auto head = answer_head(bytes); head && ReaderAccess::answer(transport, head->request_id, bytes, owned))
      return;
    auto frame = protocol::WireFrameCodec{limit}.decode(bytes);
    if (!frame) {
      log_warning("failed to decode sidecar frame", {{"error", frame.error().debug()}});
      return;
    }
    ReaderAccess::route(transport, *frame);
  }

  void end() {
    ended_ = true;
    if (auto transport = transport_.lock()) ReaderAccess::reader_ended(*transport);
  }

  asio::io_context& ctx_;
  std::mutex mutex_;  // held by whoever reads
  Stream stream_;
  std::weak_ptr<SidecarTransport> transport_;
  std::unique_ptr<std::uint8_t[]> buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes);
  std::size_t capacity_ = kBufferBytes, begin_ = 0, end_ = 0;
  Frame large_;  // a frame larger than the buffer, while it is read
  std::size_t large_filled_ = 0;
  bool ended_ = false;
};

std::shared_ptr<WireReader> start_reader(Fd output, const rt::Executor& executor,
                                         std::weak_ptr<SidecarTransport> transport) {
  std::shared_ptr<WireReader> reader;
  executor.with_executor([&](const asio::io_context::executor_type& ex) {
    reader = std::make_shared<WireReader>(ex, std::move(output), std::move(transport));
    reader->arm();
  });
  return reader;
}

void read_briefly(WireReader& reader, std::chrono::nanoseconds budget, const std::function<bool()>& answered) {
  reader.read_briefly(budget, answered);
}

asio::awaitable<void> run_writer(Fd input, rt::Receiver<Frame> replies, rt::Receiver<Frame> requests,
                                 std::function<void()> after_request, std::function<bool()> crowded,
                                 FramePool* frames) {
  Stream stream(co_await asio::this_coro::executor, input.release());
  boost::system::error_code ignored;
  stream.non_blocking(true, ignored);
  rt::Receiver<Frame>* queues[2] = {&replies, &requests};
  bool open[2] = {true, true};
  int preferred = 0;  // replies first
  std::vector<Frame> batch;
  std::vector<iovec> iov;
  iov.reserve(kMaxBatchFrames);
  for (;;) {
    int from = 0;
    std::optional<Frame> frame;
    // A frame that already waits is taken without arming a wait.
    for (int q : {preferred, 1 - preferred}) {
      if (!open[q]) continue;
      if (auto ready = queues[q]->try_recv()) {
        from = q;
        frame = std::move(*ready);
        break;
      }
    }
    if (frame) {
    } else if (open[0] && open[1]) {
      // Biased: the preferred queue wins when both have a frame.
      auto got = co_await rt::select_biased(queues[preferred]->on_recv(), queues[1 - preferred]->on_recv());
      from = got.index() == 0 ? preferred : 1 - preferred;
      if (got.index() == 0) frame = std::move(std::get<0>(got));
      else frame = std::move(std::get<1>(got));
    } else if (open[0] || open[1]) {
      from = open[0] ? 0 : 1;
      frame = co_await queues[from]->recv();
    } else {
      break;
    }
    if (!frame) {  // that queue is closed and drained
      open[from] = false;
      continue;
    }
    // With many requests in flight, the tasks woken with this one queue
    // theirs first: one larger write, one round of the sidecar for them all.
    if (crowded && crowded()) co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
    // Frames already waiting go along in the same write, in the order the
    // alternation would take them one by one.
    batch.clear();
    std::size_t batch_bytes = frame->size();
    batch.push_back(std::move(*frame));
    bool has_request = from == 1;
    preferred = 1 - from;
    while (batch.size() < kMaxBatchFrames && batch_bytes < kMaxBatchBytes) {
      auto next = queues[preferred]->try_recv();
      if (next) {
        from = preferred;
      } else {
        next = queues[1 - preferred]->try_recv();
        if (!next) break;
        from = 1 - preferred;
      }
      batch_bytes += next->size();
      batch.push_back(std::move(*next));
      has_request |= from == 1;
      preferred = 1 - from;
    }
    const bool written = co_await write_all(stream, batch, iov);
    if (frames)
      for (Frame& f : batch) frames->give_back(std::move(f));
    batch.clear();  // a frame larger than the pool keeps is freed here
    if (!written) break;
    if (has_request && after_request) after_request();
  }
  // Close both queues and discard what waits in them; the sidecar then sees
  // the end of its input.
  { auto gone = std::move(requests); }
  { auto gone = std::move(replies); }
}

asio::awaitable<void> serve_sidecar_request(protocol::SidecarRequestFrame frame, std::string key,
                                            WireCallback callback, std::string refusal,
                                            std::weak_ptr<SidecarTransport> weak) {
  const std::optional<ErrorShape> shape = error_shape(frame.payload);
  std::optional<protocol::SidecarResponsePayload> reply;
  if (callback) {
    std::optional<WireCallbackResult> result;
    try {
      result.emplace(co_await (*callback)(std::move(frame.payload), frame.ownership));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // the runtime is stopping
      result.emplace(std::unexpected(TransportError::sidecar(e.what())));
    } catch (const std::exception& e) {
      result.emplace(std::unexpected(TransportError::sidecar(e.what())));
    }
    if (*result) {
      reply = std::move(**result);
    } else {
      log_warning("sidecar callback failed", {{"error", result->error().debug()}, {"key", key}});
      reply = error_reply(shape, result->error().message());
    }
  } else {
    reply = error_reply(shape, std::move(refusal));
  }
  if (!reply) co_return;

  auto transport = weak.lock();
  if (!transport) co_return;
  auto encode = [&](protocol::SidecarResponsePayload payload) {
    return transport->encode_wire_frame(
        protocol::SidecarResponseFrame{protocol::wire::protocol_schema(), frame.request_id, frame.ownership,
                                       std::move(payload)},
        std::nullopt);
  };
  auto bytes = encode(std::move(*reply));
  if (!bytes) {
    // Too large (or otherwise unencodable): the sidecar still hears that it failed.
    log_warning("failed to encode sidecar reply", {{"error", bytes.error().debug()}, {"key", key}});
    auto fallback = error_reply(shape, "sidecar reply could not be sent: " + bytes.error().message());
    if (!fallback) co_return;
    bytes = encode(std::move(*fallback));
    if (!bytes) co_return;
  }
  rt::Sender<Frame>& sender = ReaderAccess::reply_sender(*transport);
  // Waits for room only when the queue is full.
  if (try_queue(sender, *bytes) == Queued::Full) (void)co_await sender.send(std::move(*bytes));
}

Queued try_queue(rt::Sender<Frame>& sender, Frame& bytes) {
  auto queued = sender.try_send(std::move(bytes));
  if (queued) return Queued::Yes;
  if (queued.error().kind != rt::TrySendError<Frame>::Kind::Full) return Queued::Closed;
  bytes = std::move(queued.error().value);
  return Queued::Full;
}

}  // namespace korvane::transport
