// ByteStream: the chunks of one broadcast receiver as a stream, each reader
// at its own position; a reader that falls behind resumes at the oldest
// chunk still held, without a marker. Subscription: a handle that runs its
// optional unsubscribe action once, when released.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/broadcast.hpp"

namespace korvane::client {

using Chunk = std::vector<std::uint8_t>;

class ByteStream {
 public:
  explicit ByteStream(rt::BroadcastReceiver<Chunk> receiver) : receiver_(std::move(receiver)) {}
  // Sees only the chunks sent from now on.
  static ByteStream subscribe(const rt::BroadcastSender<Chunk>& sender) { return ByteStream(sender.subscribe()); }

  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // The next chunk (an empty one too), or none once every sender is gone and
  // every held chunk was taken; none again on every later call.
  boost::asio::awaitable<std::optional<Chunk>> next_chunk();

 private:
  rt::BroadcastReceiver<Chunk> receiver_;
};

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
  Subscription(Subscription&& o) noexcept : unsubscribe_(std::exchange(o.unsubscribe_, std::nullopt)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      unsubscribe();
      unsubscribe_ = std::exchange(o.unsubscribe_, std::nullopt);
    }
    return *this;
  }
  ~Subscription() { unsubscribe(); }

  // Runs the action if it has not run yet.
  void unsubscribe() {
    if (auto action = std::exchange(unsubscribe_, std::nullopt); action && *action) (*action)();
  }

 private:
  std::optional<std::function<void()>> unsubscribe_;
};

}  // namespace korvane::client
