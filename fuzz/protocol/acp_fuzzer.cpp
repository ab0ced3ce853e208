// The ACP unions on arbitrary bytes; the first byte picks the union.
#include <cstdint>
#include <cstdlib>

#include "acp-protocol/acp_messages.hpp"

using namespace korvane::acp;

namespace {
template <class U>
void check(std::span<const std::uint8_t> bytes) {
  auto message = deserialize<U>(bytes);
  // Refused input is an ordinary outcome; only what decodes has to survive the round trip.
  if (!message) return;
  static_cast<void>(debug_string(*message));
  auto encoded = serialize(*message);
  if (!encoded) std::abort();
  auto again = deserialize<U>(*encoded);
  // Compares messages, not bytes, so the encoding may differ from the input.
  if (!again || !(*again == *message)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is nothing to choose by, and size - 1 would wrap around.
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  // For example, 7 % 5 is 2 and picks AcpEvent.
  switch (data[0] % 5) {
    case 0: check<AcpRequest>(rest); break;
    case 1: check<AcpResponse>(rest); break;
    case 2: check<AcpEvent>(rest); break;
    case 3: check<AcpCallback>(rest); break;
    default: check<AcpCallbackResponse>(rest); break;
  }
  return 0;
}
