/*
 * Turns a configuration document into the client configuration of an actor VM, answers that VM's
 * root file calls, and takes the VM down again. build_config places an ActorStorage in the
 * configuration as the JS bridge, so file requests on the root mount arrive at ActorStorage::call
 * and go on to persistence::handle_fs_call with the actor's host context. shutdown_vm is the other
 * end of that life: it empties the caller's slot, waits for the VM to stop, and then broadcasts
 * the reason.
 */
#include "actor-plugin/vm/bringup.hpp"

#include <map>

#include "actor-plugin-abi/json_compat_encoder.hpp"
#include "actor-plugin/logger.hpp"
#include "actor-plugin/host_sql.hpp"

namespace korvane::plugin::vm {

boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> ActorStorage::call(
    client::SidecarJsBridgeCall call) {
  const HostCtx copy = ctx_;  // released when this call ends, finished or dropped
  co_return co_await persistence::handle_fs_call(copy, call.operation, std::move(call.args));
}

client::RootFilesystemConfig actor_root_filesystem() {
  client::RootFilesystemConfig root;
  root.type = client::RootFilesystemKind::Native;
  root.native_plugin = client::MountPlugin{"js_bridge", nlohmann::json{{"mountId", ROOT_MOUNT_ID}}};
  return root;
}

client::KorvaneConfig build_config(std::string_view sidecar_program, HostCtx ctx,
                                   const client::KorvaneConfigJson& document, std::string_view plugin_id,
                                   std::shared_ptr<ExitHold> exit_hold) {
  auto config = document.to_korvane_config(plugin_id);
  // Only a root left at its default is replaced; a document that names its own root keeps it,
  // though the bridge is installed in both cases.
  if (config.root_filesystem.is_default()) config.root_filesystem = actor_root_filesystem();
  config.js_bridge = std::make_shared<ActorStorage>(std::move(ctx), std::move(exit_hold));
  config.sidecar_program = std::string(sidecar_program);
  return config;
}

std::expected<abi::Bytes, util::Error> encode_vm_shutdown_event(std::string_view reason) {
  return abi::codec::encode_broadcast(std::map<std::string, std::string>{{"reason", std::string(reason)}});
}

boost::asio::awaitable<void> shutdown_vm(const HostCtx& ctx, VmHandle& slot, std::string_view reason) {
  // The slot is emptied before the first suspension, so code that runs while the shutdown is
  // awaited finds no VM in it, and a second call on the same slot returns at the check below
  // without another broadcast.
  VmHandle vm = std::move(slot);
  slot.reset();
  if (!vm) co_return;
  if (auto done = co_await vm->shutdown(); !done)
    ctx.log(3, "korvane vm shutdown error (" + std::string(reason) + "): " + done.error().chain_text());
  if (auto payload = encode_vm_shutdown_event(reason))
    ctx.broadcast("vmShutdown", std::move(*payload));
  else
    log_line(spdlog::level::warn, log_target::vm, "failed to encode vmShutdown broadcast",
             {{"error", payload.error().chain_text()}});
}

}  // namespace korvane::plugin::vm
