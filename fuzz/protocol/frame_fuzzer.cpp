// WireFrameCodec::decode on arbitrary bytes: it must fail cleanly or yield a
// frame that encodes and decodes back to itself.
#include <cstdint>
#include <cstdlib>

#include "sidecar-protocol/wire_frame_codec.hpp"

using namespace korvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const WireFrameCodec codec{1 << 20};
  auto frame = codec.decode({data, size});
  if (!frame) {
    static_cast<void>(frame.error().message());
    return 0;
  }
  static_cast<void>(debug_string(*frame));
  auto bytes = codec.encode(*frame);
  if (!bytes) std::abort();  // a decoded frame is always encodable within the same limit
  auto again = codec.decode(*bytes);
  if (!again || !(*again == *frame)) std::abort();
  return 0;
}
