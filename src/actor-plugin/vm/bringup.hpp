// What makes a VM the actor's VM: its client configuration (the factory's
// sidecar program, the plug-in's pool, a root file system kept in the
// actor's database unless the document names another), the JS bridge
// handler behind that root, and the shutdown that reports "vmShutdown".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/vm/actor_vm.hpp"
#include "client/config/config.hpp"
#include "client/config/config_services.hpp"

namespace korvane::plugin::vm {

inline constexpr std::string_view ROOT_MOUNT_ID = "korvane-actor-root";

// Serves the VM root's file calls from the actor's SQL file store; owns the
// HostCtx of its bring-up, and each call works through a copy of its own.
class ActorStorage final : public client::JsBridgeCallback {
 public:
  explicit ActorStorage(HostCtx ctx) : ctx_(std::move(ctx)) {}
  boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> call(
      client::SidecarJsBridgeCall call) override;

 private:
  HostCtx ctx_;
};

// The root that an actor VM gets when the document leaves it at its defaults.
client::RootFilesystemConfig actor_root_filesystem();

client::KorvaneConfig build_config(std::string_view sidecar_program, HostCtx ctx,
                                   const client::KorvaneConfigJson& document, std::string_view plugin_id);

// [{"reason": reason}] in the JSON-compatible encoding.
std::expected<abi::Bytes, util::Error> encode_vm_shutdown_event(std::string_view reason);

// Empties the slot, shuts its VM down and broadcasts "vmShutdown" (also when
// the shutdown failed; that is logged). Nothing at all for an empty slot.
boost::asio::awaitable<void> shutdown_vm(const HostCtx& ctx, VmHandle& slot, std::string_view reason);

}  // namespace korvane::plugin::vm
