// The one mapping of a sidecar reply for operations that return ClientError:
// the expected kind is the result, a rejection is Kernel, a transport failure
// converts, and any other kind is a Sidecar error with the caller's text.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "client/core/client_error.hpp"
#include "sidecar-client/sidecar_transport.hpp"

namespace korvane::client {

template <class T>
std::expected<T, ClientError> expect_reply(transport::SidecarTransport::Response reply, std::string unexpected) {
  if (!reply) return std::unexpected(ClientError::from_transport(reply.error()));
  if (auto* want = std::get_if<T>(&*reply)) return std::move(*want);
  if (auto* rejected = std::get_if<protocol::RejectedResponse>(&*reply))
    return std::unexpected(ClientError::Kernel{std::move(rejected->code), std::move(rejected->message)});
  return std::unexpected(ClientError::Sidecar{std::move(unexpected)});
}

}  // namespace korvane::client
