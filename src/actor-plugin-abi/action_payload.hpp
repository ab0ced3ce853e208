// The framing of an action event's payload: a little-endian u32 name length,
// the UTF-8 name, then the CBOR argument bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "actor-plugin-abi/owned_buf.hpp"

namespace korvane::abi::portable {

struct ActionPayload {
  std::string name;
  Bytes args;
};

// The name, and where the arguments begin, read where the payload lies.
struct ActionHead {
  std::string name;
  std::size_t args_at;
};
std::expected<ActionHead, std::string> decode_action_head(std::span<const std::uint8_t> payload);

// The arguments are the payload's own bytes, the framing cut off in place.
std::expected<ActionPayload, std::string> decode_action_payload(Bytes payload);

}  // namespace korvane::abi::portable
