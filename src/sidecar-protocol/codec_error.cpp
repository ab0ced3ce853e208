#include "sidecar-protocol/codec_error.hpp"

#include "sidecar-protocol/debug.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::protocol {

std::string_view to_string(RequestDirection d) {
  return d == RequestDirection::Host ? "positive" : "negative";
}

std::string_view to_string(OwnershipRequirement r) {
  constexpr std::string_view words[] = {"any", "connection", "session", "vm", "session-or-vm"};
  return words[static_cast<std::size_t>(r)];
}

namespace {

using std::to_string;

struct Message {
  std::string operator()(const codec_error::TruncatedFrame& e) const {
    return "protocol frame is truncated: only " + to_string(e.actual) + " bytes provided";
  }
  std::string operator()(const codec_error::LengthPrefixMismatch& e) const {
    return "protocol frame length prefix mismatch: declared " + to_string(e.declared) + " bytes, got " +
           to_string(e.actual);
  }
  std::string operator()(const codec_error::FrameTooLarge& e) const {
    return "protocol frame is " + to_string(e.size) + " bytes, limit is " + to_string(e.max);
  }
  std::string operator()(const codec_error::UnsupportedSchema& e) const {
    return "unsupported protocol schema " + e.name + "@" + to_string(e.version) + "; expected " +
           std::string(kProtocolSchemaName) + "@" + to_string(kProtocolSchemaVersion);
  }
  std::string operator()(const codec_error::InvalidRequestId&) const {
    return "protocol request identifiers must be non-zero";
  }
  std::string operator()(const codec_error::InvalidRequestDirection& e) const {
    return "protocol request id " + to_string(e.request_id) + " must be " +
           std::string(protocol::to_string(e.expected));
  }
  std::string operator()(const codec_error::EmptyOwnershipField& e) const {
    return "protocol ownership field `" + std::string(e.field) + "` cannot be empty";
  }
  std::string operator()(const codec_error::EmptyAuthToken&) const {
    return "authenticate requests require a non-empty auth token";
  }
  std::string operator()(const codec_error::InvalidOwnershipScope& e) const {
    return "protocol frame requires " + std::string(protocol::to_string(e.required)) + " ownership but carried " +
           std::string(protocol::to_string(e.actual));
  }
  std::string operator()(const codec_error::SerializeFailure& e) const {
    return "protocol frame serialization failed: " + e.text;
  }
  std::string operator()(const codec_error::DeserializeFailure& e) const {
    return "protocol frame deserialization failed: " + e.text;
  }
};

}  // namespace

std::string ProtocolCodecError::message() const { return std::visit(Message{}, error); }

std::string ProtocolCodecError::debug() const { return protocol::debug_string(error); }

bool operator==(const ProtocolCodecError& a, const ProtocolCodecError& b) { return a.error == b.error; }

}  // namespace korvane::protocol
