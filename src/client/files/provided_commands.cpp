// GuestFiles::provided_commands: one GetProvidedCommands request under the VM's
// scope, its package list turned into a map by package name.
#include "client/files/guest_files.hpp"
#include "sidecar-protocol/debug.hpp"

namespace korvane::client {

boost::asio::awaitable<std::expected<GuestFiles::ProvidedCommands, Failure>> GuestFiles::provided_commands() const {
  auto scope = protocol::OwnershipScope{vm_ownership()};
  auto reply = co_await inner_->transport->request_wire_with_frame_limit(
      std::move(scope), protocol::RequestPayload{protocol::GetProvidedCommands{}}, std::nullopt);
  if (!reply) co_return std::unexpected(Failure(std::move(reply.error())));
  if (auto* rejected = std::get_if<protocol::RejectedResponse>(&*reply))
    co_return std::unexpected(Failure(ClientError::Kernel{std::move(rejected->code), std::move(rejected->message)}));
  auto* provided = std::get_if<protocol::ProvidedCommandsResponse>(&*reply);
  if (!provided)
    co_return std::unexpected(
        Failure(ClientError::Sidecar{"unexpected provided_commands response: " + protocol::debug_string(*reply)}));
  ProvidedCommands out;
  for (auto& p : provided->packages) out.insert_or_assign(std::move(p.package_name), std::move(p.commands));
  co_return out;
}

}  // namespace korvane::client
