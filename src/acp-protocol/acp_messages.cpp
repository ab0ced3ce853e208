/*
 * Hands the ACP message templates to the protocol library's BARE encoder, decoder and debug
 * printer, passing its results and error texts on unchanged. The bodies are visible here alone, so
 * the explicit instantiations supply what users of the header link against.
 */
#include "acp-protocol/acp_messages.hpp"

#include "sidecar-protocol/debug.hpp"

namespace korvane::acp {

template <AcpMessage T>
std::expected<Bytes, std::string> serialize(const T& message) {
  return protocol::bare::encode(message);
}

template <AcpMessage T>
std::expected<T, std::string> deserialize(std::span<const std::uint8_t> bytes) {
  return protocol::bare::decode<T>(bytes);
}

template <AcpMessage T>
std::string debug_string(const T& message) {
  return protocol::debug_string<T>(message);
}

#define KORVANE_ACP_INSTANTIATE(T)                                            \
  template std::expected<Bytes, std::string> serialize<T>(const T&);          \
  template std::expected<T, std::string> deserialize<T>(std::span<const std::uint8_t>); \
  template std::string debug_string<T>(const T&);
// Keep this list equal to the header's extern list: a union left out here compiles in its callers
// but fails at link time.
KORVANE_ACP_INSTANTIATE(AcpRequest)
KORVANE_ACP_INSTANTIATE(AcpResponse)
KORVANE_ACP_INSTANTIATE(AcpEvent)
KORVANE_ACP_INSTANTIATE(AcpCallback)
KORVANE_ACP_INSTANTIATE(AcpCallbackResponse)

}  // namespace korvane::acp
