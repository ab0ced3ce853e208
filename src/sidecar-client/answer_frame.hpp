// A response frame as the reader routes it and its requester decodes it: the
// reader reads no further than the request id, the requester the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::transport {

struct AnswerHead {
  std::int64_t request_id;
  std::size_t rest;  // offset of the ownership scope in the frame
};

// The head of a whole frame (prefix included) that answers a request; none
// for other kinds and for frames the codec rejects before the id is known.
std::optional<AnswerHead> answer_head(std::span<const std::uint8_t> frame);

// The payload after `head`, failing as the codec fails on the whole frame.
std::expected<protocol::ResponsePayload, protocol::ProtocolCodecError> decode_answer_rest(
    std::span<const std::uint8_t> frame, const AnswerHead& head);

}  // namespace korvane::transport
