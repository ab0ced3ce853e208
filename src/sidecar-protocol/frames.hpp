// Protocol frames: every message between host and sidecar is one
// ProtocolFrame, naming its schema, its request id where it has one, its
// ownership scope and one payload.
#pragma once

#include "sidecar-protocol/events.hpp"
#include "sidecar-protocol/requests.hpp"
#include "sidecar-protocol/responses.hpp"

namespace korvane::protocol {

// A default-built value has an empty name and version 0, which validate_frame refuses with
// UnsupportedSchema. wire::protocol_schema() builds the pair it accepts.
struct ProtocolSchema {
  std::string name{};
  std::uint16_t version = 0;
};
KORVANE_RECORD(ProtocolSchema, name, version)

struct ConnectionOwnership {
  std::string connection_id{};
};
KORVANE_RECORD(ConnectionOwnership, connection_id)

struct SessionOwnership {
  std::string connection_id{};
  std::string session_id{};
};
KORVANE_RECORD(SessionOwnership, connection_id, session_id)

struct VmOwnership {
  std::string connection_id{};
  std::string session_id{};
  std::string vm_id{};
};
KORVANE_RECORD(VmOwnership, connection_id, session_id, vm_id)

// On whose behalf a frame travels: tag 0 a connection, 1 a session, 2 a VM.
using OwnershipScope = std::variant<ConnectionOwnership, SessionOwnership, VmOwnership>;

// These three helpers take their strings by value and move them in, so a temporary is not copied.
// The ids are all plain strings: swapped arguments still compile, and validate_frame does not look
// at the scope.
inline OwnershipScope connection_scope(std::string connection_id) {
  return ConnectionOwnership{std::move(connection_id)};
}
inline OwnershipScope session_scope(std::string connection_id, std::string session_id) {
  return SessionOwnership{std::move(connection_id), std::move(session_id)};
}
inline OwnershipScope vm_scope(std::string connection_id, std::string session_id, std::string vm_id) {
  return VmOwnership{std::move(connection_id), std::move(session_id), std::move(vm_id)};
}

struct RequestFrame {
  ProtocolSchema schema{};
  // Starts at 0, the value validate_frame refuses, so a sender has to set it before encoding.
  // Negative ids pass that check.
  std::int64_t request_id = 0;
  // Left alone, this holds the variant's first alternative: a connection scope with an empty id.
  OwnershipScope ownership{};
  RequestPayload payload{};
};
KORVANE_RECORD(RequestFrame, schema, request_id, ownership, payload)

struct ResponseFrame {
  ProtocolSchema schema{};
  // The codec checks only that this is non-zero, not that a request with this id is waiting.
  std::int64_t request_id = 0;
  OwnershipScope ownership{};
  ResponsePayload payload{};
};
KORVANE_RECORD(ResponseFrame, schema, request_id, ownership, payload)

struct EventFrame {
  // The one frame kind without a request_id; validate_frame finds that out at compile time and
  // leaves out the id check.
  ProtocolSchema schema{};
  OwnershipScope ownership{};
  EventPayload payload{};
};
KORVANE_RECORD(EventFrame, schema, ownership, payload)

struct SidecarRequestFrame {
  ProtocolSchema schema{};
  std::int64_t request_id = 0;
  OwnershipScope ownership{};
  SidecarRequestPayload payload{};
};
KORVANE_RECORD(SidecarRequestFrame, schema, request_id, ownership, payload)

struct SidecarResponseFrame {
  ProtocolSchema schema{};
  std::int64_t request_id = 0;
  OwnershipScope ownership{};
  SidecarResponsePayload payload{};
};
KORVANE_RECORD(SidecarResponseFrame, schema, request_id, ownership, payload)

using ProtocolFrame =
    std::variant<RequestFrame, ResponseFrame, EventFrame, SidecarRequestFrame, SidecarResponseFrame>;

}  // namespace korvane::protocol
