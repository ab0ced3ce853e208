// Vm::shutdown: stops the VM's background work, gives its tasks a
// bounded time, disposes the VM, leaves the registries and releases the VM's
// share of its pooled sidecar (the last share kills the sidecar).
#include <vector>

#include <ranges>

#include "client/core/registries.hpp"
#include "client/core/scopes.hpp"
#include "client/core/vm.hpp"
#include "runtime/time.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

boost::asio::awaitable<std::expected<void, ClientError>> Vm::shutdown() const {
  KorvaneInner& vm = *inner_;
  if (vm.shutdown_started.exchange(true)) co_return std::expected<void, ClientError>{};

  for (const Concern& concern : std::views::reverse(vm.steps))
    if (concern.stop) concern.stop(inner_);

  std::vector<rt::Task<void>> waits;
  {
    std::lock_guard lock(vm.tasks_mutex);
    for (auto& [id, task] : vm.tasks) waits.push_back(std::move(task));
    vm.tasks.clear();
  }
  if (!waits.empty() && !co_await rt::join_all(std::span(waits), vm.config->timeouts.shutdown_tasks))
    for (auto& task : waits) task.abort();
  waits.clear();

  std::shared_ptr<KorvaneSidecar> share;
  {
    std::lock_guard lock(vm.sidecar_slot_mutex);
    share = std::move(vm.sidecar_slot);
  }

  // Its outcome does not stop the teardown; the wait is bounded so that a
  // sidecar that never answers cannot keep the VM's share (and process) alive.
  auto scope = wire_vm_ownership(vm.connection_id, vm.session_id, vm.vm_id);
  auto dispose = protocol::RequestPayload{protocol::DisposeVmRequest{protocol::DisposeReason::Requested}};
  (void)co_await rt::timeout(vm.config->timeouts.dispose_vm, vm.transport->request_wire_with_frame_limit(
                                                                 std::move(scope), std::move(dispose), std::nullopt));

  const std::string vm_key = vm_registry_key(vm.connection_id, vm.vm_id);
  for (const Concern& concern : std::views::reverse(vm.steps))
    if (concern.leave) concern.leave(vm);
  vm_records().remove(vm_key);
  session_js_bridge_callbacks().remove(sidecar_session_key(vm.connection_id, vm.session_id));

  co_await vm.sidecar->release_vm(share != nullptr);
  co_return std::expected<void, ClientError>{};
}

}  // namespace korvane::client
