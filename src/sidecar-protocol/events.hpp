// What the sidecar sends unasked: events, and requests that the host serves
// (with the host's answers to them).
#pragma once

#include "sidecar-protocol/requests.hpp"

namespace korvane::protocol {

// State 1 (`Ready`) is the one the host acts on.
BOOST_DEFINE_ENUM_CLASS(VmLifecycleState, Creating, Ready, Stopping, Stopped, Failed)
BOOST_DEFINE_ENUM_CLASS(ProcessOutputChannel, Stdout, Stderr)

struct VmLifecycleEvent {
  VmLifecycleState state{};
};
KORVANE_RECORD(VmLifecycleEvent, state)

namespace v1 {
struct ProcessOutputEvent {
  std::string process_id{};
  ProcessOutputChannel channel{};
  Bytes chunk{};
};
KORVANE_RECORD(ProcessOutputEvent, process_id, channel, chunk)
}  // namespace v1

struct ProcessExitedEvent {
  std::string process_id{};
  std::int32_t exit_code = 0;
};
KORVANE_RECORD(ProcessExitedEvent, process_id, exit_code)

struct NamedEvent {
  std::string name{};
  TextMap detail{};
};
KORVANE_RECORD(NamedEvent, name, detail)

using EventPayload = std::variant<VmLifecycleEvent, v1::ProcessOutputEvent, ProcessExitedEvent, NamedEvent, ExtEnvelope>;
static_assert(std::variant_size_v<EventPayload> == 5);

struct HostCallbackRequest {
  std::string invocation_id{};
  std::string callback_key{};
  std::string input{};  // JSON text
  std::uint64_t timeout_ms = 0;
};
KORVANE_RECORD(HostCallbackRequest, invocation_id, callback_key, input, timeout_ms)

struct JsBridgeCallRequest {
  std::string call_id{};
  std::string mount_id{};
  std::string operation{};
  std::string args{};  // JSON text
};
KORVANE_RECORD(JsBridgeCallRequest, call_id, mount_id, operation, args)

using SidecarRequestPayload = std::variant<HostCallbackRequest, JsBridgeCallRequest, ExtEnvelope>;

// The callback key under which a sidecar request is served.
inline std::string_view callback_key(const SidecarRequestPayload& p) {
  constexpr std::string_view keys[] = {"host_callback", "js_bridge_call", "ext"};
  return keys[p.index()];
}

struct HostCallbackResultResponse {
  std::string invocation_id{};
  std::optional<std::string> result{};
  std::optional<std::string> error{};
};
KORVANE_RECORD(HostCallbackResultResponse, invocation_id, result, error)

struct JsBridgeResultResponse {
  std::string call_id{};
  std::optional<std::string> result{};  // JSON text of the handler's value
  std::optional<std::string> error{};
};
KORVANE_RECORD(JsBridgeResultResponse, call_id, result, error)

using SidecarResponsePayload = std::variant<HostCallbackResultResponse, JsBridgeResultResponse, ExtEnvelope>;

}  // namespace korvane::protocol
