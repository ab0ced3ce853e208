#include "client/core/byte_stream.hpp"

namespace korvane::client {

boost::asio::awaitable<std::optional<Chunk>> ByteStream::next_chunk() {
  for (;;) {
    auto next = co_await receiver_.recv();
    if (next) co_return std::move(*next);
    if (next.error().closed()) co_return std::nullopt;
    // Lagged: the missed chunks are skipped; read on from the oldest held.
  }
}

}  // namespace korvane::client
