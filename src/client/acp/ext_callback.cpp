// The "ext" callback: the sidecar's ACP callbacks for a VM's agents, and
// the routing of permission questions to the VM's sessions.
#include "client/acp/agent_requests.hpp"

#include "client/core/registries.hpp"

namespace korvane::client {

namespace {

protocol::SidecarResponsePayload text_envelope(std::string_view ns, std::string_view text) {
  return protocol::ExtEnvelope{std::string(ns), protocol::Bytes(text.begin(), text.end())};
}

// Null when the scope is not that of a VM, when no record is registered, or when the VM has
// already been released. The key joins connection and VM id, so equal VM ids on two connections
// stay apart.
std::shared_ptr<KorvaneInner> find_vm(const protocol::OwnershipScope& scope) {
  const auto* vm = std::get_if<protocol::VmOwnership>(&scope);
  if (!vm) return nullptr;
  auto found = vm_records().find(vm_registry_key(vm->connection_id, vm->vm_id));
  // The registry holds no ownership. Locking gives the caller a share that keeps the VM alive
  // while its request runs.
  return found ? found->lock() : nullptr;
}

}  // namespace

std::expected<Sessions, AcpDispatchError> resolve_acp_agent(const protocol::OwnershipScope& scope) {
  if (auto inner = find_vm(scope)) return Sessions(Vm(std::move(inner)));
  return std::unexpected(AcpDispatchError{ACP_INTERNAL_ERROR, "VM is no longer available", std::nullopt});
}

transport::WireCallback permission_request_callback() {
  // Payload and scope are taken by value and moved on, because the coroutine outlives this call
  // and must own them.
  return transport::make_wire_callback([](protocol::SidecarRequestPayload payload, protocol::OwnershipScope scope) {
    return handle_acp_ext_callback(std::move(payload), std::move(scope));
  });
}

// Takes one callback from its envelope to its encoded answer. A wrong kind of request or namespace
// is answered with plain text in an envelope, while bytes that do not decode, or an answer that
// does not encode, become a transport error. Permission questions and JSON-RPC requests then part
// ways and meet again at the encoding step.
boost::asio::awaitable<transport::WireCallbackResult> handle_acp_ext_callback(protocol::SidecarRequestPayload payload,
                                                                            protocol::OwnershipScope scope) {
  auto* envelope = std::get_if<protocol::ExtEnvelope>(&payload);
  if (!envelope) co_return text_envelope(acp::kAcpNamespace, "permission callback received a non-extension request");
  // The answer goes back under the namespace that was asked for, not under ACP's own.
  if (!acp::is_acp(*envelope)) co_return text_envelope(envelope->namespace_, "unknown extension namespace");
  auto callback = acp::deserialize<acp::AcpCallback>(envelope->payload);
  if (!callback)
    co_return std::unexpected(
        transport::TransportError::sidecar(ClientError(ClientError::Sidecar{"invalid ACP callback: " + callback.error()}).message()));

  acp::AcpCallbackResponse response;
  if (auto* question = std::get_if<acp::AcpPermissionCallback>(&*callback)) {
    // Parameters that are not JSON still make a question, with none.
    auto params = parse_outside_json(question->params).value_or(nlohmann::json::object());
    // The permission id is copied here and not moved, since the reply below has to name the same
    // question.
    PermissionRouteRequest routed{question->session_id, question->permission_id, std::move(params)};
    auto reply = co_await route_permission_request(std::move(scope), std::move(routed));
    // No answer counts as a refusal: an unknown VM or session and a timeout all reach the agent as
    // "reject".
    response = acp::AcpPermissionReply{std::move(question->permission_id), reply.value_or("reject")};
  } else {
    // The only other alternative; std::get would throw for a third kind of callback.
    auto& request = std::get<acp::AcpHostRequestCallback>(*callback);
    std::string answer = co_await dispatch_acp_host_request(std::move(request.request), std::move(scope));
    response = acp::AcpHostRequestReply{std::move(answer)};
  }
  auto bytes = acp::serialize(response);
  if (!bytes)
    co_return std::unexpected(transport::TransportError::sidecar(
        ClientError(ClientError::Sidecar{"failed to encode ACP callback response: " + bytes.error()}).message()));
  co_return protocol::ExtEnvelope{std::string(acp::kAcpNamespace), std::move(*bytes)};
}

// The VM is looked up anew from the scope, and a VM that is gone gives none, not an error. Callers
// turn that into a refusal.
boost::asio::awaitable<std::optional<std::string>> route_permission_request(protocol::OwnershipScope scope,
                                                                            PermissionRouteRequest request) {
  auto inner = find_vm(scope);
  if (!inner) co_return std::nullopt;
  auto vm = Sessions(Vm(std::move(inner)));
  co_return co_await vm.deliver_sidecar_permission_request(std::move(request.session_id),
                                                           std::move(request.permission_id), std::move(request.params));
}

namespace {

// Two accepted ids, because an agent may name its option by the short word or by the kind's name.
// A choice with one id repeats it to fill the second slot.
struct OptionChoice {
  std::string_view ids[2];
  std::string_view kind;
};

// The first offered option whose id or kind names the choice.
std::optional<std::string> offered_option(const nlohmann::json& params, const OptionChoice& choice) {
  if (!params.is_object()) return std::nullopt;
  auto options = params.find("options");
  if (options == params.end() || !options->is_array()) return std::nullopt;
  for (const auto& option : *options) {
    // Malformed entries are skipped one by one, so a bad option does not hide a good one after it.
    // An option without a string id cannot be chosen, even when its kind fits.
    if (!option.is_object()) continue;
    auto id = option.find("optionId");
    if (id == option.end() || !id->is_string()) continue;
    const auto& option_id = id->get_ref<const std::string&>();
    auto option_kind = option.find("kind");
    const bool kind_matches = option_kind != option.end() && option_kind->is_string() &&
                              option_kind->get_ref<const std::string&>() == choice.kind;
    // Ids and kind are tested together for each option, so the agent's order decides: an earlier
    // match by kind wins over a later match by id.
    if (option_id == choice.ids[0] || option_id == choice.ids[1] || kind_matches) return option_id;
  }
  return std::nullopt;
}

}  // namespace

// With the single option {"optionId":"x1","kind":"allow_once"}, AllowAlways finds nothing in the
// first pass, then matches by kind in the second and selects "x1". With no options at all the
// result is cancelled.
nlohmann::json build_acp_permission_result(PermissionAnswerKind kind, const nlohmann::json& params) {
  // The answer's own option first, then one of the same sense that grants
  // no more than was answered. An agent takes only an id it offered: with
  // none of that sense the question is answered as cancelled.
  static constexpr OptionChoice kAllowAlways{{"always", "allow_always"}, "allow_always"};
  static constexpr OptionChoice kAllowOnce{{"once", "allow_once"}, "allow_once"};
  static constexpr OptionChoice kRejectOnce{{"reject", "reject_once"}, "reject_once"};
  static constexpr OptionChoice kRejectAlways{{"reject_always", "reject_always"}, "reject_always"};
  std::optional<std::string> chosen;
  switch (kind) {
    case PermissionAnswerKind::AllowAlways:
      chosen = offered_option(params, kAllowAlways);
      if (!chosen) chosen = offered_option(params, kAllowOnce);
      break;
    // There is no fallback to the "always" option here, as that would grant more than a single
    // yes.
    case PermissionAnswerKind::AllowOnce: chosen = offered_option(params, kAllowOnce); break;
    case PermissionAnswerKind::Reject:
      chosen = offered_option(params, kRejectOnce);
      // The lasting refusal is the fallback, since it still refuses; an allowing option is not
      // considered on this path.
      if (!chosen) chosen = offered_option(params, kRejectAlways);
      break;
  }
  if (!chosen) return nlohmann::json{{"outcome", {{"outcome", "cancelled"}}}};
  return nlohmann::json{{"outcome", {{"outcome", "selected"}, {"optionId", std::move(*chosen)}}}};
}

}  // namespace korvane::client
