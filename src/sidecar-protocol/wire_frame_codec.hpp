// Frame bytes on the sidecar's pipes: a big-endian u32 body length, then one
// BARE-encoded ProtocolFrame; plus the checks every frame passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "sidecar-protocol/codec_error.hpp"
#include "sidecar-protocol/frames.hpp"

namespace korvane::protocol {

inline constexpr std::string_view kProtocolSchemaName = "korvane-native-sidecar";
inline constexpr std::uint16_t kProtocolSchemaVersion = 7;
inline constexpr std::size_t kFramePrefixBytes = 4;

namespace wire {

ProtocolSchema protocol_schema();
// Schema name and version, and a non-zero request id where the kind has one.
std::expected<void, ProtocolCodecError> validate_frame(const ProtocolFrame& frame);
// The FrameTooLarge check on a body of `length` bytes.
std::expected<void, ProtocolCodecError> check_body_length(std::size_t length, std::size_t max_frame_bytes);

}  // namespace wire

// A frame-size limit; stateless between calls, so copies may run anywhere.
struct WireFrameCodec {
  std::size_t max_frame_bytes = 0;

  // The whole frame (prefix and body); nothing is produced when a check fails.
  std::expected<Bytes, ProtocolCodecError> encode(const ProtocolFrame& frame) const;
  // The same frame into `out`, replacing what it held; its storage is reused,
  // so a caller that keeps `out` between frames allocates (and faults) once.
  // On a failure `out` is left empty.
  std::expected<void, ProtocolCodecError> encode_into(const ProtocolFrame& frame, Bytes& out) const;
  // Exactly one whole frame: the four prefix bytes, then the body.
  std::expected<ProtocolFrame, ProtocolCodecError> decode(std::span<const std::uint8_t> bytes) const;
};

// Renderings that error texts and log lines quote.
std::string debug_string(const ResponsePayload& payload);
std::string debug_string(const RequestPayload& payload);
std::string debug_string(const EventPayload& payload);
std::string debug_string(const SidecarRequestPayload& payload);
std::string debug_string(const SidecarResponsePayload& payload);
std::string debug_string(const OwnershipScope& scope);
std::string debug_string(const ProtocolFrame& frame);

}  // namespace korvane::protocol
