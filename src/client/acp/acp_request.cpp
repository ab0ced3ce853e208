// The one ACP exchange with the sidecar: an AcpRequest in an extension
// envelope under the VM's scope, its answer decoded or turned into an error.
#include "client/acp/sessions.hpp"

#include "client/core/scopes.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::client {

// Failures are sorted by where they arise. Encoding, an unexpected kind of answer and decoding
// become Sidecar errors, a failed exchange is converted from the transport's error, and a refusal
// becomes a Kernel error that keeps its code and message.
boost::asio::awaitable<std::expected<acp::AcpResponse, ClientError>> Sessions::send_acp_request(
    acp::AcpRequest request) const {
  using Unexpected = std::unexpected<ClientError>;
  auto bytes = acp::serialize(request);
  if (!bytes) co_return Unexpected(ClientError::Sidecar{"failed to encode ACP request: " + bytes.error()});
  auto payload = protocol::RequestPayload{protocol::ExtEnvelope{std::string(acp::kAcpNamespace), std::move(*bytes)}};
  auto transport = inner_->transport;
  protocol::OwnershipScope scope{vm_ownership()};
  auto reply = co_await transport->request_wire(std::move(scope), std::move(payload));
  if (!reply) co_return Unexpected(ClientError::from_transport(reply.error()));
  // A refusal can come at two levels: here the sidecar rejected the whole request, while further
  // down the ACP answer itself carries an error. Both end as the same Kernel error, so callers
  // need not tell them apart.
  if (auto* rejected = std::get_if<protocol::RejectedResponse>(&*reply))
    co_return Unexpected(ClientError::Kernel{std::move(rejected->code), std::move(rejected->message)});
  auto* envelope = std::get_if<protocol::ExtEnvelope>(&*reply);
  if (!envelope)
    co_return Unexpected(ClientError::Sidecar{"unexpected ACP Ext response: " + protocol::debug_string(*reply)});
  // The namespace must be checked before decoding, as the payload bytes have the ACP form only
  // under that namespace.
  if (!acp::is_acp(*envelope))
    co_return Unexpected(ClientError::Sidecar{"unexpected ACP Ext namespace: " + envelope->namespace_});
  auto response = acp::deserialize<acp::AcpResponse>(envelope->payload);
  if (!response) co_return Unexpected(ClientError::Sidecar{"failed to decode ACP response: " + response.error()});
  if (auto* error = std::get_if<acp::AcpErrorResponse>(&*response))
    co_return Unexpected(ClientError::Kernel{std::move(error->code), std::move(error->message)});
  co_return std::move(*response);
}

namespace session {

// For callers whose answer decoded well but holds a different alternative than the request calls
// for.
ClientError unexpected_acp_response(std::string_view request, const acp::AcpResponse& reply) {
  return ClientError::Sidecar{"unexpected response to " + std::string(request) + ": " + acp::debug_string(reply)};
}

}  // namespace session

}  // namespace korvane::client
