/*
 * Splits decoding of a response in two: a cheap check of fixed leading fields yields the request
 * id and an offset, and a second step resumes at that offset to decode the payload.
 */
#include "sidecar-client/answer_frame.hpp"

#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>

#include "sidecar-protocol/bare.hpp"

namespace korvane::transport {

std::optional<AnswerHead> answer_head(std::span<const std::uint8_t> frame) {
  // A ResponseFrame opens with its union tag, the schema (name, u16 version)
  // and the i64 request id: the fields the codec checks first.
  constexpr std::uint64_t kResponseTag = 1;
  // Reordering the variant's alternatives breaks the build here instead of misrouting frames.
  static_assert(std::is_same_v<std::variant_alternative_t<kResponseTag, protocol::ProtocolFrame>,
                               protocol::ResponseFrame>);
  constexpr std::string_view name = protocol::kProtocolSchemaName;
  if (frame.size() < protocol::kFramePrefixBytes) return std::nullopt;
  protocol::bare::Reader r(frame.subspan(protocol::kFramePrefixBytes));
  std::uint64_t tag = 0, name_bytes = 0;
  if (!protocol::bare::read_uvarint(r, tag) || tag != kResponseTag) return std::nullopt;
  if (!protocol::bare::read_uvarint(r, name_bytes) || name_bytes != name.size()) return std::nullopt;
  // The size check covers name, version and id together, so the raw reads through `q` below stay
  // inside the frame.
  if (r.remaining() < name.size() + 2 + 8 || std::memcmp(r.p, name.data(), name.size()) != 0) return std::nullopt;
  const std::uint8_t* q = r.p + name.size();
  if ((q[0] | q[1] << 8) != protocol::kProtocolSchemaVersion) return std::nullopt;
  std::uint64_t id = 0;
  // Little-endian, top byte first: bytes 2A 01 then six zeros give 0x012A, 298.
  for (int i = 7; i >= 0; --i) id = id << 8 | q[2 + i];
  if (id == 0) return std::nullopt;
  return AnswerHead{static_cast<std::int64_t>(id), static_cast<std::size_t>(q + 2 + 8 - frame.data())};
}

std::expected<protocol::ResponsePayload, protocol::ProtocolCodecError> decode_answer_rest(
    std::span<const std::uint8_t> frame, const AnswerHead& head) {
  // `head` must come from this same frame, since `rest` counts from its start, prefix included.
  protocol::bare::Reader r(frame.subspan(head.rest));
  protocol::OwnershipScope ownership;
  protocol::ResponsePayload payload;
  // The ownership is decoded only to move the reader on to the payload.
  if (!protocol::bare::read(r, ownership) || !protocol::bare::read(r, payload))
    return std::unexpected(protocol::ProtocolCodecError{protocol::codec_error::DeserializeFailure{std::move(r.error)}});
  return payload;
}

}  // namespace korvane::transport
