#include "client/core/vm.hpp"

#include <boost/asio/this_coro.hpp>

#include "client/core/callbacks.hpp"
#include "client/config/config_services.hpp"
#include "client/core/create_document.hpp"
#include "client/core/registries.hpp"
#include "client/core/replies.hpp"
#include "client/core/scopes.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

namespace {

using protocol::RequestPayload;
using Unexpected = std::unexpected<ClientError>;

// Waits for this VM's ready event; the limit covers the whole wait.
boost::asio::awaitable<std::expected<void, ClientError>> wait_for_vm_ready(const std::string& vm_id,
                                                                           transport::EventReceiver& events,
                                                                           std::chrono::milliseconds limit) {
  const auto deadline = rt::Clock::now() + limit;
  for (;;) {
    auto next = co_await rt::select_biased(events.on_recv(), rt::at(deadline));
    if (next.index() == 1) co_return Unexpected(ClientError::Sidecar{"timed out waiting for the VM to become ready"});
    auto& event = std::get<0>(next);
    if (!event) {
      if (event.error().closed())
        co_return Unexpected(ClientError::Sidecar{"sidecar transport closed before the VM became ready"});
      continue;  // lagged: keep reading
    }
    const auto* scope = std::get_if<protocol::VmOwnership>(&event->first);
    const auto* lifecycle = std::get_if<protocol::VmLifecycleEvent>(&event->second);
    if (scope && scope->vm_id == vm_id && lifecycle && lifecycle->state == protocol::VmLifecycleState::Ready)
      co_return std::expected<void, ClientError>{};
  }
}

std::expected<std::vector<protocol::MountDescriptor>, ClientError> serialize_mounts(const std::vector<MountConfig>& mounts) {
  std::vector<protocol::MountDescriptor> out;
  for (const MountConfig& mount : mounts) {
    if (std::holds_alternative<PlainMount>(mount))
      return Unexpected(ClientError::Sidecar{"plain mounts cannot be configured during client VM creation"});
    if (std::holds_alternative<OverlayMount>(mount))
      return Unexpected(ClientError::Sidecar{"overlay mounts cannot be configured during client VM creation"});
    const auto& native = std::get<NativeMount>(mount);
    auto config = json_utf8(native.plugin.config.value_or(nlohmann::json::object()), "native mount plugin config");
    if (!config) return Unexpected(std::move(config.error()));
    out.push_back({native.path, native.read_only, {native.plugin.id, std::move(*config)}});
  }
  return out;
}

// What creation has done that a later failure must undo.
struct CreationUndo {
  SharedTransport transport;
  std::chrono::milliseconds dispose_wait;
  std::optional<std::string> js_bridge_key{};
  std::optional<protocol::OwnershipScope> vm_scope{};
  bool done = false;

  boost::asio::awaitable<void> run() {
    if (done) co_return;
    if (js_bridge_key) session_js_bridge_callbacks().remove(*js_bridge_key);
    if (vm_scope) {
      auto scope = *vm_scope;
      auto request = RequestPayload{protocol::DisposeVmRequest{protocol::DisposeReason::Requested}};
      (void)co_await rt::timeout(dispose_wait, transport->request_wire(std::move(scope), std::move(request)));
    }
  }
};

boost::asio::awaitable<std::expected<void, ClientError>> create_steps(std::shared_ptr<const KorvaneConfig> config,
                                                                       CreationUndo& undo,
                                                                       std::shared_ptr<KorvaneInner> inner);

}  // namespace

std::size_t ConcernStates::next_key() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1);
}

protocol::VmOwnership Vm::vm_ownership() const {
  return {inner_->connection_id, inner_->session_id, inner_->vm_id};
}

std::shared_ptr<KorvaneInner> Vm::make_record(std::span<const Concern> concerns) {
  auto inner = std::make_shared<KorvaneInner>();
  inner->steps = concerns;
  for (const Concern& concern : concerns)
    if (concern.install) concern.install(*inner);
  return inner;
}

boost::asio::awaitable<std::expected<Vm, ClientError>> Vm::create(KorvaneConfig given,
                                                                  std::span<const Concern> concerns,
                                                                  rt::CancellationToken cancel) {
  auto config = std::make_shared<const KorvaneConfig>(std::move(given));

  // The creation's share of its handle, from the first use of the handle's
  // connection on: every way out below gives it back, unless the VM keeps it.
  struct Share {
    std::shared_ptr<KorvaneSidecar> handle;
    bool held = false;
    ~Share() {
      if (held) handle->forget_creation();  // dropped unfinished: nothing can be awaited here
    }
    boost::asio::awaitable<void> give_back() {
      if (!std::exchange(held, false)) co_return;
      co_await handle->release_creation();
    }
  } share;
  const auto cancelled = [&]() -> boost::asio::awaitable<Unexpected> {
    co_await share.give_back();
    co_return Unexpected(ClientError::Sidecar{"vm creation cancelled"});
  };

  KorvaneSidecar::Connection connection;
  for (;;) {
    if (const auto* chosen = config->sidecar ? std::get_if<ExplicitSidecar>(&*config->sidecar) : nullptr;
        chosen && chosen->sidecar) {
      share.handle = chosen->sidecar;
    } else {
      std::optional<std::string> pool;
      if (config->sidecar) pool = std::get<SharedSidecarPool>(*config->sidecar).pool;
      auto found = get_shared_sidecar(std::move(pool), config->sidecar_program);
      if (!found) co_return Unexpected(std::move(found.error()));
      share.handle = std::move(*found);
    }

    // Each step races the token in a task of its own; a cancelled step is
    // ended at its wait (a new sidecar of ensure_connection dies with it).
    auto connecting = rt::spawn(rt::Executor::current(), share.handle->ensure_connection());
    auto connected = co_await rt::select_biased(connecting.on_join(), cancel.on_cancelled());
    if (connected.index() == 1) {
      connecting.abort();
      // Finished before the abort took effect: the share was taken.
      if (auto ended = co_await connecting.join(); ended && *ended && **ended) share.held = true;
      co_return co_await cancelled();
    }
    auto joined = std::get<0>(std::move(connected));
    if (!joined) co_return Unexpected(ClientError::Sidecar{"vm creation ended: " + joined.error().message});
    if (!*joined) co_return Unexpected(std::move(joined->error()));
    // The pooled handle was disposed before its lock was had: its successor serves.
    if (!**joined) continue;
    share.held = true;
    connection = std::move(***joined);
    break;
  }
  const std::shared_ptr<KorvaneSidecar>& sidecar = share.handle;

  auto inner = make_record(concerns);
  inner->transport = connection.first;
  inner->connection_id = connection.second;
  inner->config = config;
  inner->sidecar = sidecar;
  inner->executor = rt::Executor::current();

  CreationUndo undo{inner->transport, config->timeouts.dispose_vm};
  // The steps are abandoned only at a wait, before they count the VM, so
  // `undo` always names what they did.
  auto steps = rt::spawn(rt::Executor::current(), create_steps(config, undo, inner));
  auto stepped = co_await rt::select_biased(steps.on_join(), cancel.on_cancelled());
  if (stepped.index() == 1) {
    steps.abort();
    if (auto ended = co_await steps.join(); ended && *ended) {
      share.held = false;  // the VM's now
      co_return Vm(std::move(inner));
    }
    co_await undo.run();
    co_return co_await cancelled();
  }
  auto done = std::get<0>(std::move(stepped));
  auto created = done ? std::move(*done) : Unexpected(ClientError::Sidecar{"vm creation ended: " + done.error().message});
  if (!created) {
    co_await undo.run();
    co_await share.give_back();
    co_return Unexpected(std::move(created.error()));
  }
  share.held = false;  // the VM's now
  co_return Vm(std::move(inner));
}

namespace {

boost::asio::awaitable<std::expected<void, ClientError>> create_steps(std::shared_ptr<const KorvaneConfig> config,
                                                                       CreationUndo& undo,
                                                                       std::shared_ptr<KorvaneInner> inner) {
  transport::SidecarTransport& t = *inner->transport;
  const std::string& connection_id = inner->connection_id;

  auto open = RequestPayload{protocol::OpenSession{sidecar_wire_placement(*inner->sidecar), {}}};
  auto opened = expect_reply<protocol::SessionOpenedResponse>(
      co_await t.request_wire(wire_connection_ownership(connection_id), std::move(open)),
      "unexpected open_session response");
  if (!opened) co_return Unexpected(std::move(opened.error()));
  inner->session_id = std::move(opened->session_id);

  // Taken before the create-VM request, so the ready event cannot be missed.
  transport::EventReceiver events = t.subscribe_wire_events();

  const protocol::v1::PermissionsPolicy policy = permissions_policy(*config);
  auto document = serialize_create_vm_config_for_sidecar(*config);
  if (!document) co_return Unexpected(std::move(document.error()));

  // Before the create-VM request: the sidecar reads a host-served root
  // through JS bridge calls while it creates the VM.
  if (config->js_bridge) {
    std::string key = sidecar_session_key(connection_id, inner->session_id);
    if (session_js_bridge_callbacks().insert(key, config->js_bridge)) undo.js_bridge_key = key;
    t.register_wire_callback(JS_BRIDGE_CALL_KEY, js_bridge_call_callback());
  }

  std::string document_text;
  document_text.reserve(128);
  document->write(document_text);
  auto create = RequestPayload{protocol::CreateVmRequest{protocol::GuestRuntimeKind::JavaScript, std::move(document_text)}};
  auto created = expect_reply<protocol::VmCreatedResponse>(
      co_await t.request_wire(wire_session_ownership(connection_id, inner->session_id), std::move(create)),
      "unexpected create_vm response");
  if (!created) co_return Unexpected(std::move(created.error()));
  inner->vm_id = std::move(created->vm_id);
  const protocol::OwnershipScope vm_scope = wire_vm_ownership(connection_id, inner->session_id, inner->vm_id);
  undo.vm_scope = vm_scope;

  if (auto ready = co_await wait_for_vm_ready(inner->vm_id, events, config->timeouts.vm_ready); !ready)
    co_return Unexpected(std::move(ready.error()));

  auto mounts = serialize_mounts(config->mounts);
  if (!mounts) co_return Unexpected(std::move(mounts.error()));
  protocol::ConfigureVmRequest configure;
  configure.mounts = std::move(*mounts);
  configure.permissions = policy;
  if (config->instructions) configure.instructions.push_back(*config->instructions);
  configure.loopback_exempt_ports = config->loopback_exempt_ports;
  for (const PackageRef& package : config->packages) configure.packages.push_back({package.path});
  configure.packages_mount_at = config->packages_mount_at.value_or("");
  auto configure_payload = RequestPayload{std::move(configure)};
  auto configured = expect_reply<protocol::VmConfiguredResponse>(
      co_await t.request_wire(vm_scope, std::move(configure_payload)), "unexpected configure_vm response");
  if (!configured) co_return Unexpected(std::move(configured.error()));
  for (auto& command : configured->projected_commands)
    inner->projected_commands[std::move(command.name)] = std::move(command.guest_path);
  for (auto& agent : configured->agents)
    inner->projected_agents.push_back(
        {std::move(agent.id), std::move(agent.acp_entrypoint), std::move(agent.adapter_entrypoint)});

  for (const Concern& concern : inner->steps) {
    if (!concern.configure) continue;
    auto configured_concern = co_await concern.configure(inner);
    if (!configured_concern) co_return Unexpected(std::move(configured_concern.error()));
  }

  // Nothing below fails: the VM is counted and enters the registries.
  undo.done = true;
  inner->sidecar->add_vm();
  inner->sidecar_slot = inner->sidecar;
  vm_records().insert(vm_registry_key(connection_id, inner->vm_id), inner);
  for (const Concern& concern : inner->steps)
    if (concern.start) concern.start(inner);
  co_return std::expected<void, ClientError>{};
}

}  // namespace

}  // namespace korvane::client
