#include "sidecar-client/wire_tasks.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "sidecar-client/transport_log.hpp"

namespace korvane::transport {
namespace {

namespace asio = boost::asio;
using Stream = asio::posix::stream_descriptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads exact byte counts through one buffer, so that a burst of small frames
// costs one system call instead of two per frame.
class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream) : stream_(stream) {}

  // False at the end of the stream or on a read error.
  asio::awaitable<bool> read_exact(std::uint8_t* out, std::size_t n) {
    std::size_t have = std::min(n, end_ - begin_);
    std::memcpy(out, buffer_ + begin_, have);
    begin_ += have;
    out += have;
    n -= have;
    if (n == 0) co_return true;
    if (n >= sizeof buffer_) {  // a large body goes straight to its place
      auto [ec, got] = co_await asio::async_read(stream_, asio::buffer(out, n), use_tuple);
      co_return !ec && got == n;
    }
    begin_ = end_ = 0;
    while (end_ < n) {
      auto [ec, got] = co_await stream_.async_read_some(asio::buffer(buffer_ + end_, sizeof buffer_ - end_), use_tuple);
      if (ec || got == 0) co_return false;
      end_ += got;
    }
    std::memcpy(out, buffer_, n);
    begin_ = n;
    co_return true;
  }

  // What is already read and not yet taken; valid until the next read.
  std::span<const std::uint8_t> buffered() const { return {buffer_ + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }

 private:
  Stream& stream_;
  std::uint8_t buffer_[64 * 1024];
  std::size_t begin_ = 0, end_ = 0;
};

// Frames the writer sends with one system call when several wait.
constexpr std::size_t kMaxBatchFrames = 64;
constexpr std::size_t kMaxBatchBytes = 256 * 1024;

// Every byte of `frames`, repeating partial writes; false on an error or a
// write that takes nothing. SIGPIPE never reaches the engine's process.
asio::awaitable<bool> write_all(Stream& stream, const std::vector<Frame>& frames) {
  iovec iov[kMaxBatchFrames];
  std::size_t count = 0;
  for (const Frame& f : frames) iov[count++] = {const_cast<std::uint8_t*>(f.data()), f.size()};
  std::size_t first = 0;
  while (first < count) {
    long n = writev_no_sigpipe(stream.native_handle(), iov + first, static_cast<int>(count - first));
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

asio::awaitable<void> run_reader(Fd output, std::weak_ptr<SidecarTransport> weak) {
  Stream stream(co_await asio::this_coro::executor, output.release());
  BufferedReader in(stream);
  for (;;) {
    // A frame that is wholly in the buffer is decoded where it lies.
    std::uint8_t prefix[protocol::kFramePrefixBytes];
    const std::span<const std::uint8_t> ready = in.buffered();
    const bool prefix_ready = ready.size() >= sizeof prefix;
    if (prefix_ready) std::memcpy(prefix, ready.data(), sizeof prefix);
    else if (!co_await in.read_exact(prefix, sizeof prefix)) break;
    const std::uint32_t n = std::uint32_t(prefix[0]) << 24 | std::uint32_t(prefix[1]) << 16 |
                            std::uint32_t(prefix[2]) << 8 | std::uint32_t(prefix[3]);
    auto transport = weak.lock();
    if (!transport) break;
    const std::size_t limit = transport->max_frame_bytes();  // once per frame
    if (n > limit) {
      log_warning("sidecar frame exceeds negotiated limit",
                  {{"size", std::to_string(n)}, {"max", std::to_string(limit)}});
      break;
    }
    const protocol::WireFrameCodec codec{limit};
    std::expected<protocol::ProtocolFrame, protocol::ProtocolCodecError> frame;
    if (prefix_ready && ready.size() - sizeof prefix >= n) {
      frame = codec.decode(ready.first(sizeof prefix + n));
      in.consume(sizeof prefix + n);
    } else {
      if (prefix_ready) in.consume(sizeof prefix);
      Frame bytes(std::size_t{n} + sizeof prefix);
      std::memcpy(bytes.data(), prefix, sizeof prefix);
      if (!co_await in.read_exact(bytes.data() + sizeof prefix, n)) break;
      frame = codec.decode(bytes);
    }
    if (!frame) {
      log_warning("failed to decode sidecar frame", {{"error", frame.error().debug()}});
      continue;
    }
    transport->handle_wire_frame(std::move(*frame));
  }
  if (auto transport = weak.lock()) ReaderAccess::reader_ended(*transport);
}

asio::awaitable<void> run_writer(Fd input, rt::Receiver<Frame> replies, rt::Receiver<Frame> requests) {
  Stream stream(co_await asio::this_coro::executor, input.release());
  boost::system::error_code ignored;
  stream.non_blocking(true, ignored);
  rt::Receiver<Frame>* queues[2] = {&replies, &requests};
  bool open[2] = {true, true};
  int preferred = 0;  // replies first
  std::vector<Frame> batch;
  for (;;) {
    int from = 0;
    std::optional<Frame> frame;
    if (open[0] && open[1]) {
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
    // Frames already waiting go along in the same write, in the order the
    // alternation would take them one by one.
    batch.clear();
    std::size_t batch_bytes = frame->size();
    batch.push_back(std::move(*frame));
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
      preferred = 1 - from;
    }
    const bool written = co_await write_all(stream, batch);
    batch.clear();  // a large frame is not kept until the next one comes
    if (!written) break;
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
  auto sender = ReaderAccess::reply_sender(*transport);
  (void)co_await sender.send(std::move(*bytes));
}

}  // namespace korvane::transport
