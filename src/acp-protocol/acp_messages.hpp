// The ACP extension messages: five unions, BARE-encoded and carried as the
// payload of ExtEnvelopes in the one ACP namespace.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sidecar-protocol/bare.hpp"
#include "sidecar-protocol/requests.hpp"

namespace korvane::acp {

using protocol::Bytes;
using protocol::TextMap;
using protocol::operator==;

// Shared by the plug-in and the development sidecar.
inline constexpr std::string_view kAcpNamespace = "dev.korvane.acp.ext.v1";
// Stops the build when an edit changes the length of the name. A changed name of the same length
// still passes, yet is_acp would then reject envelopes from a peer built with the old one.
static_assert(kAcpNamespace.size() == 22);

// Agent is the first enumerator and so has the value 0, which makes it the kind of a request whose
// `kind` was left at its default.
BOOST_DEFINE_ENUM_CLASS(AcpSessionKind, Agent, Adapter, Custom)

// ---- host to sidecar ------------------------------------------------------

struct AcpCreateSessionRequest {
  // No session id is sent here: the id first appears in AcpSessionCreatedResponse, and later
  // requests have to quote it.
  std::string agent_type{};
  AcpSessionKind kind{};
  std::string cwd{};
  std::vector<std::string> args{};
  TextMap env{};
  // The one number here that does not default to zero: a request built without touching this field
  // says 1.
  std::uint32_t version = 1;
  std::string client_capabilities{};  // JSON text
  std::string mcp_servers{};          // JSON text
  bool skip_os_instructions = false;
  std::optional<std::string> additional_instructions{};
};
// Lists the fields in declaration order, as do the other records. BARE writes no field names, so
// adding, removing, reordering or retyping a field changes what the bytes mean, and both ends must
// change together.
KORVANE_RECORD(AcpCreateSessionRequest, agent_type, kind, cwd, args, env, version, client_capabilities, mcp_servers,
               skip_os_instructions, additional_instructions)

struct AcpSessionRequest {
  std::string session_id{};
  std::string method{};
  // An absent value and the JSON text "null" are different messages, so a call without parameters
  // should leave this empty.
  std::optional<std::string> params{};  // JSON text
};
KORVANE_RECORD(AcpSessionRequest, session_id, method, params)

struct AcpGetSessionStateRequest {
  std::string session_id{};
};
KORVANE_RECORD(AcpGetSessionStateRequest, session_id)

struct AcpCloseSessionRequest {
  std::string session_id{};
};
KORVANE_RECORD(AcpCloseSessionRequest, session_id)

// The host never sends the last three; their fields are the sidecar's.
struct AcpResumeSessionRequest {
  // Unlike creation, resuming names the session itself. There is no field for arguments, version
  // or capabilities, so none of these can be passed along when resuming.
  std::string session_id{};
  std::string agent_type{};
  std::optional<std::string> resume_token{};
  std::string cwd{};
  TextMap env{};
};
KORVANE_RECORD(AcpResumeSessionRequest, session_id, agent_type, resume_token, cwd, env)

struct AcpSessionChunkRequest {
  std::string session_id{};
  // Raw bytes rather than text, because a string field must be valid UTF-8 to be encoded and a
  // chunk may end in the middle of a character.
  Bytes chunk{};
};
KORVANE_RECORD(AcpSessionChunkRequest, session_id, chunk)

struct AcpListAgentsRequest {
  std::uint8_t filter = 0;
};
KORVANE_RECORD(AcpListAgentsRequest, filter)

using AcpRequest = std::variant<AcpCreateSessionRequest, AcpSessionRequest, AcpGetSessionStateRequest,
                                AcpCloseSessionRequest, AcpResumeSessionRequest, AcpSessionChunkRequest,
                                AcpListAgentsRequest>;

// ---- sidecar to host: answers ---------------------------------------------

struct AcpSessionCreatedResponse {
  std::string session_id{};
  // Absence means that no pid was reported, which keeps it apart from a pid of 0.
  std::optional<std::uint32_t> pid{};
  std::optional<std::string> modes{};  // JSON
  // Each element is a JSON text of its own, not a piece of one document. The list is not optional,
  // so "none given" and "given but empty" look the same here, unlike the modes and capabilities
  // around it.
  std::vector<std::string> config_options{};  // JSON each
  std::optional<std::string> agent_capabilities{};  // JSON
  std::optional<std::string> agent_info{};  // JSON
};
KORVANE_RECORD(AcpSessionCreatedResponse, session_id, pid, modes, config_options, agent_capabilities, agent_info)

struct AcpSessionRpcResponse {
  std::string session_id{};
  // A JSON-RPC error reply also fits in this text, so receiving this alternative does not mean
  // that the agent's method succeeded; the text has to be parsed to find out.
  std::string response{};  // the JSON-RPC response
};
KORVANE_RECORD(AcpSessionRpcResponse, session_id, response)

struct AcpSessionStateResponse {
  std::string session_id{};
  std::string agent_type{};
  std::string process_id{};
  std::optional<std::uint32_t> pid{};
  // Nothing in the type ties `closed` to `exit_code`: a closed session may have no exit code, so
  // test this flag instead of inferring closure from the code.
  bool closed = false;
  // Signed and optional: 0 is a real exit code and must not be read as "none".
  std::optional<std::int32_t> exit_code{};
  std::optional<std::string> modes{};
  std::vector<std::string> config_options{};
  std::optional<std::string> agent_capabilities{};
  std::optional<std::string> agent_info{};
};
KORVANE_RECORD(AcpSessionStateResponse, session_id, agent_type, process_id, pid, closed, exit_code, modes,
               config_options, agent_capabilities, agent_info)

struct AcpSessionClosedResponse {
  std::string session_id{};
};
KORVANE_RECORD(AcpSessionClosedResponse, session_id)

struct AcpSessionResumedResponse {
  std::string session_id{};
  std::string mode{};
};
KORVANE_RECORD(AcpSessionResumedResponse, session_id, mode)

struct AcpErrorResponse {
  // A failure reported by the sidecar is an ordinary alternative of AcpResponse. It therefore
  // decodes successfully, and a caller must check for it separately from the error string of
  // deserialize, which tells of unreadable bytes.
  std::string code{};
  std::string message{};
};
KORVANE_RECORD(AcpErrorResponse, code, message)

struct AcpPendingResponse {
  // Carries a process id and no session id, so a receiver can relate it to a session only through
  // the process.
  std::string process_id{};
};
KORVANE_RECORD(AcpPendingResponse, process_id)

struct AcpAgentEntry {
  // A part of AcpListAgentsResponse and not itself an alternative of AcpResponse, so it cannot be
  // sent alone.
  std::string id{};
  bool installed = false;
  std::string adapter_entrypoint{};
};
KORVANE_RECORD(AcpAgentEntry, id, installed, adapter_entrypoint)

struct AcpListAgentsResponse {
  std::vector<AcpAgentEntry> agents{};
};
KORVANE_RECORD(AcpListAgentsResponse, agents)

using AcpResponse = std::variant<AcpSessionCreatedResponse, AcpSessionRpcResponse, AcpSessionStateResponse,
                                 AcpSessionClosedResponse, AcpSessionResumedResponse, AcpErrorResponse,
                                 AcpPendingResponse, AcpListAgentsResponse>;

// ---- sidecar to host: events ----------------------------------------------

struct AcpSessionNotification {
  std::string session_id{};
  std::string notification{};  // a JSON-RPC notification of the agent
};
KORVANE_RECORD(AcpSessionNotification, session_id, notification)

struct AcpAgentStderrEvent {
  std::string session_id{};
  std::string agent_type{};
  std::string process_id{};
  // Bytes for the same reason as the session chunk: error output need not be UTF-8, and a cut can
  // split a character.
  Bytes chunk{};
};
KORVANE_RECORD(AcpAgentStderrEvent, session_id, agent_type, process_id, chunk)

struct AcpAgentExitedEvent {
  std::string session_id{};
  std::string agent_type{};
  std::string process_id{};
  // Absent when there is no exit code to report, which a receiver must keep apart from an exit
  // with 0.
  std::optional<std::int32_t> exit_code{};
  std::string restart{};
  std::uint32_t restart_count = 0;
  std::uint32_t max_restarts = 0;
};
KORVANE_RECORD(AcpAgentExitedEvent, session_id, agent_type, process_id, exit_code, restart, restart_count,
               max_restarts)

using AcpEvent = std::variant<AcpSessionNotification, AcpAgentStderrEvent, AcpAgentExitedEvent>;

// ---- sidecar to host: callbacks, and the host's answers ------------------

struct AcpPermissionCallback {
  std::string session_id{};
  // The reply repeats this id and not the session id, so it must identify the pending request
  // without help from the session.
  std::string permission_id{};
  std::string params{};  // the permission request's JSON parameters
};
KORVANE_RECORD(AcpPermissionCallback, session_id, permission_id, params)

struct AcpHostRequestCallback {
  std::string session_id{};
  std::string request{};  // a JSON-RPC request that the host serves
};
KORVANE_RECORD(AcpHostRequestCallback, session_id, request)

using AcpCallback = std::variant<AcpPermissionCallback, AcpHostRequestCallback>;

struct AcpPermissionReply {
  // Copied from the callback being answered; it is the one field that links the two.
  std::string permission_id{};
  std::string reply{};
};
KORVANE_RECORD(AcpPermissionReply, permission_id, reply)

struct AcpHostRequestReply {
  // Neither an id nor a session travels beside this text. With no response present, the message
  // itself says nothing about which request it answers, so that link must be kept outside it.
  std::optional<std::string> response{};  // absent when the request needs none
};
KORVANE_RECORD(AcpHostRequestReply, response)

using AcpCallbackResponse = std::variant<AcpPermissionReply, AcpHostRequestReply>;

// ---- bytes ----------------------------------------------------------------

template <class T>
concept AcpMessage = std::same_as<T, AcpRequest> || std::same_as<T, AcpResponse> || std::same_as<T, AcpEvent> ||
                     std::same_as<T, AcpCallback> || std::same_as<T, AcpCallbackResponse>;

// The BARE bytes of one message, or the encoder's error (a text that is not UTF-8).
template <AcpMessage T>
std::expected<Bytes, std::string> serialize(const T& message);
// One message from the start of `bytes` (bytes after it are ignored), or the decoder's error text.
template <AcpMessage T>
std::expected<T, std::string> deserialize(std::span<const std::uint8_t> bytes);

// An envelope in the ACP namespace carrying `message`.
template <AcpMessage T>
std::expected<protocol::ExtEnvelope, std::string> to_envelope(const T& message) {
  // Encoding comes first, so an envelope is built only from a message that encoded without error.
  // The envelope does not record which of the five unions it holds: the receiver has to know that
  // from context and choose T for deserialize accordingly.
  auto bytes = serialize(message);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return protocol::ExtEnvelope{std::string(kAcpNamespace), std::move(*bytes)};
}

// Compares the whole name, so a namespace with another version suffix does not match. The payload
// is not examined, and deserialize never sees the namespace, so test this before decoding an
// envelope's payload.
inline bool is_acp(const protocol::ExtEnvelope& envelope) { return envelope.namespace_ == kAcpNamespace; }

template <AcpMessage T>
std::string debug_string(const T& message);

#define KORVANE_ACP_EXTERN(T)                                                        \
  extern template std::expected<Bytes, std::string> serialize<T>(const T&);          \
  extern template std::expected<T, std::string> deserialize<T>(std::span<const std::uint8_t>); \
  extern template std::string debug_string<T>(const T&);
// One line for each union that the AcpMessage concept admits. A new union has to be added to the
// concept, to this list and to the instantiations in the source file.
KORVANE_ACP_EXTERN(AcpRequest)
KORVANE_ACP_EXTERN(AcpResponse)
KORVANE_ACP_EXTERN(AcpEvent)
KORVANE_ACP_EXTERN(AcpCallback)
KORVANE_ACP_EXTERN(AcpCallbackResponse)
#undef KORVANE_ACP_EXTERN

}  // namespace korvane::acp
