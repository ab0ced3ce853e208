// The host tools' part in a VM's creation and shutdown.
#include "client/core/create_document.hpp"
#include "client/core/replies.hpp"
#include "client/core/scopes.hpp"
#include "client/tools/host_callback.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

// A function-local static: initialised once, also when tasks race to it, and
// never destroyed (tasks may still look up while the process exits).
ConcurrentRegistry<std::shared_ptr<const VmHostToolRegistry>>& vm_tools() {
  static auto* r = new ConcurrentRegistry<std::shared_ptr<const VmHostToolRegistry>>();
  return *r;
}

namespace {

boost::asio::awaitable<std::expected<void, ClientError>> declare_toolkits(std::shared_ptr<KorvaneInner> vm) {
  const KorvaneConfig& config = *vm->config;
  if (config.toolkits.empty()) co_return std::expected<void, ClientError>{};
  auto tools = std::make_shared<VmHostToolRegistry>();
  const auto scope = wire_vm_ownership(vm->connection_id, vm->session_id, vm->vm_id);
  for (const ToolKit& kit : config.toolkits) {
    protocol::RegisterHostCallbacksRequest declare{kit.name, kit.description, {"korvane-" + kit.name}, {"korvane"}, {}};
    for (const HostTool& tool : kit.tools) {
      auto schema = json_utf8(tool.input_schema, "host callback input schema");
      if (!schema) co_return std::unexpected(std::move(schema.error()));
      declare.callbacks[tool.name] = {tool.description, std::move(*schema), tool.timeout_ms, {}};
      tools->tools[kit.name + ":" + tool.name] = tool;
    }
    auto kit_scope = scope;
    auto payload = protocol::RequestPayload{std::move(declare)};
    auto registered = expect_reply<protocol::HostCallbacksRegisteredResponse>(
        co_await vm->transport->request_wire(std::move(kit_scope), std::move(payload)),
        "unexpected register_host_callbacks response");
    if (!registered) co_return std::unexpected(std::move(registered.error()));
  }
  tools->toolkits = config.toolkits;
  tools->permissions = config.permissions;
  vm->concerns.get<ToolState>().registry = std::move(tools);
  co_return std::expected<void, ClientError>{};
}

}  // namespace

Concern tools_concern() {
  return {
      .install = [](KorvaneInner& vm) { vm.concerns.emplace<ToolState>(); },
      .configure = declare_toolkits,
      .start =
          [](const std::shared_ptr<KorvaneInner>& vm) {
            auto registry = vm->concerns.get<ToolState>().registry;
            if (!registry) return;
            vm_tools().insert(vm_registry_key(vm->connection_id, vm->vm_id), std::move(registry));
            vm->transport->register_wire_callback(HOST_CALLBACK_KEY, host_callback_callback());
          },
      .leave = [](KorvaneInner& vm) { vm_tools().remove(vm_registry_key(vm.connection_id, vm.vm_id)); },
  };
}

}  // namespace korvane::client
