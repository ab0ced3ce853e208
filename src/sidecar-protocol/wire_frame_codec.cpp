/*
 * Turns one ProtocolFrame into length-prefixed bytes and back. Encoding runs in a fixed order:
 * validate schema and id, measure the body, check its size, then write prefix and body into a
 * buffer reserved once. Decoding checks the prefix before it parses anything and validates the
 * frame last, since schema and id lie inside the body. Failures come back as ProtocolCodecError
 * values, and the codec's only state is its size limit.
 */
#include "sidecar-protocol/wire_frame_codec.hpp"

#include <limits>

#include "sidecar-protocol/debug.hpp"

namespace korvane::protocol {

namespace {
// The result converts to any std::expected with this error type, so functions with different value
// types share it.
template <class C>
std::unexpected<ProtocolCodecError> fail(C c) {
  return std::unexpected(ProtocolCodecError{std::move(c)});
}
}  // namespace

namespace wire {

ProtocolSchema protocol_schema() { return ProtocolSchema{std::string(kProtocolSchemaName), kProtocolSchemaVersion}; }

std::expected<void, ProtocolCodecError> validate_frame(const ProtocolFrame& frame) {
  return std::visit(
      [](const auto& f) -> std::expected<void, ProtocolCodecError> {
        if (f.schema.name != kProtocolSchemaName || f.schema.version != kProtocolSchemaVersion)
          return fail(codec_error::UnsupportedSchema{f.schema.name, f.schema.version});
        // EventFrame has no request_id, so this branch has to vanish at compile time. A new frame
        // kind with that field is checked without a change here.
        if constexpr (requires { f.request_id; }) {
          if (f.request_id == 0) return fail(codec_error::InvalidRequestId{});
        }
        return {};
      },
      frame);
}

std::expected<void, ProtocolCodecError> check_body_length(std::size_t length, std::size_t max_frame_bytes) {
  constexpr std::size_t kPrefixMax = std::numeric_limits<std::uint32_t>::max();
  if (length > max_frame_bytes) return fail(codec_error::FrameTooLarge{length, max_frame_bytes});
  // Matters when the limit exceeds 32 bits: a body of 5000000000 bytes would otherwise be cast to
  // a prefix of 705032704.
  if (length > kPrefixMax) return fail(codec_error::FrameTooLarge{length, kPrefixMax});
  return {};
}

}  // namespace wire

std::expected<Bytes, ProtocolCodecError> WireFrameCodec::encode(const ProtocolFrame& frame) const {
  Bytes out;
  if (auto ok = encode_into(frame, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<void, ProtocolCodecError> WireFrameCodec::encode_into(const ProtocolFrame& frame, Bytes& out) const {
  // Clearing first leaves out empty on each failure below and keeps its capacity. out must not be
  // a buffer inside frame, or its content is lost before it is encoded.
  out.clear();
  if (auto ok = wire::validate_frame(frame); !ok) return std::unexpected(std::move(ok.error()));
  // Size first, so that a rejected frame allocates nothing and an accepted
  // one is appended once into room reserved for it: no zero-fill beforehand.
  bare::Sizer sizer;
  bare::measure(sizer, frame);
  if (!sizer.error.empty()) return fail(codec_error::SerializeFailure{std::move(sizer.error)});
  const std::size_t length = sizer.size;
  if (auto ok = wire::check_body_length(length, max_frame_bytes); !ok) return std::unexpected(std::move(ok.error()));
  out.reserve(length + kFramePrefixBytes);
  // Loses nothing, as check_body_length has capped length at the u32 maximum. A length of 300 goes
  // out as 0, 0, 1, 44.
  const auto n = static_cast<std::uint32_t>(length);
  bare::AppendSink sink{out};
  sink.byte(static_cast<std::uint8_t>(n >> 24));
  sink.byte(static_cast<std::uint8_t>(n >> 16));
  sink.byte(static_cast<std::uint8_t>(n >> 8));
  sink.byte(static_cast<std::uint8_t>(n));
  bare::put_to(sink, frame);
  return {};
}

std::expected<ProtocolFrame, ProtocolCodecError> WireFrameCodec::decode(std::span<const std::uint8_t> bytes) const {
  if (bytes.size() < kFramePrefixBytes) return fail(codec_error::TruncatedFrame{bytes.size()});
  // Each byte is widened before its shift; promoted only to int, a first byte of 0x80 or more
  // would run into the sign bit.
  const std::size_t declared = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                               (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
  if (declared > max_frame_bytes) return fail(codec_error::FrameTooLarge{declared, max_frame_bytes});
  const std::size_t actual = bytes.size() - kFramePrefixBytes;
  // Short input and trailing bytes both fail: a prefix of 300 needs exactly 304 bytes in all.
  if (actual != declared) return fail(codec_error::LengthPrefixMismatch{declared, actual});
  auto frame = bare::decode<ProtocolFrame>(bytes.subspan(kFramePrefixBytes));
  if (!frame) return fail(codec_error::DeserializeFailure{std::move(frame.error())});
  if (auto ok = wire::validate_frame(*frame); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*frame);
}

// The explicit template argument selects the function template; a plain call would choose this
// overload again and never end.
std::string debug_string(const ResponsePayload& p) { return debug_string<ResponsePayload>(p); }
std::string debug_string(const RequestPayload& p) { return debug_string<RequestPayload>(p); }
std::string debug_string(const EventPayload& p) { return debug_string<EventPayload>(p); }
std::string debug_string(const SidecarRequestPayload& p) { return debug_string<SidecarRequestPayload>(p); }
std::string debug_string(const SidecarResponsePayload& p) { return debug_string<SidecarResponsePayload>(p); }
std::string debug_string(const OwnershipScope& s) { return debug_string<OwnershipScope>(s); }
std::string debug_string(const ProtocolFrame& f) { return debug_string<ProtocolFrame>(f); }

}  // namespace korvane::protocol
