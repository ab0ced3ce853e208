// The wire codec's error: eleven cases with fixed display texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "sidecar-protocol/bare.hpp"

namespace korvane::protocol {

// Request ids of host requests are positive, of sidecar requests negative.
BOOST_DEFINE_ENUM_CLASS(RequestDirection, Host, Sidecar)
BOOST_DEFINE_ENUM_CLASS(OwnershipRequirement, Any, Connection, Session, Vm, SessionOrVm)

std::string_view to_string(RequestDirection d);        // "positive" / "negative"
std::string_view to_string(OwnershipRequirement r);    // "any", ..., "session-or-vm"

namespace codec_error {

using protocol::operator==;

struct TruncatedFrame {
  std::size_t actual = 0;
};
KORVANE_RECORD(TruncatedFrame, actual)
struct LengthPrefixMismatch {
  std::size_t declared = 0;
  std::size_t actual = 0;
};
KORVANE_RECORD(LengthPrefixMismatch, declared, actual)
struct FrameTooLarge {
  std::size_t size = 0;
  std::size_t max = 0;
};
KORVANE_RECORD(FrameTooLarge, size, max)
struct UnsupportedSchema {
  std::string name{};
  std::uint16_t version = 0;
};
KORVANE_RECORD(UnsupportedSchema, name, version)
struct InvalidRequestId {};
KORVANE_RECORD(InvalidRequestId)
struct InvalidRequestDirection {
  std::int64_t request_id = 0;
  RequestDirection expected{};
};
KORVANE_RECORD(InvalidRequestDirection, request_id, expected)
struct EmptyOwnershipField {
  std::string_view field{};
};
KORVANE_RECORD(EmptyOwnershipField, field)
struct EmptyAuthToken {};
KORVANE_RECORD(EmptyAuthToken)
struct InvalidOwnershipScope {
  OwnershipRequirement required{};
  OwnershipRequirement actual{};
};
KORVANE_RECORD(InvalidOwnershipScope, required, actual)
struct SerializeFailure {
  std::string text{};
};
KORVANE_RECORD(SerializeFailure, text)
struct DeserializeFailure {
  std::string text{};
};
KORVANE_RECORD(DeserializeFailure, text)

}  // namespace codec_error

struct ProtocolCodecError {
  using Case = std::variant<codec_error::TruncatedFrame, codec_error::LengthPrefixMismatch,
                            codec_error::FrameTooLarge, codec_error::UnsupportedSchema,
                            codec_error::InvalidRequestId, codec_error::InvalidRequestDirection,
                            codec_error::EmptyOwnershipField, codec_error::EmptyAuthToken,
                            codec_error::InvalidOwnershipScope, codec_error::SerializeFailure,
                            codec_error::DeserializeFailure>;
  Case error{};

  // The display text, e.g. "protocol frame is 20 bytes, limit is 10".
  std::string message() const;
  // The debug form, e.g. `FrameTooLarge { size: 20, max: 10 }`.
  std::string debug() const;

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(error);
  }
  friend bool operator==(const ProtocolCodecError& a, const ProtocolCodecError& b);
};

}  // namespace korvane::protocol
