// The VM's ACP event pump: keeps the extension events of its own VM from the
// connection's broadcast and hands each to the VM's sessions.
#include "client/acp/agent_requests.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/acp/acp_log.hpp"
#include "util/text.hpp"

namespace korvane::client {

namespace {

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

// The agent's bytes, unchanged, on the host process's standard error.
void write_stderr(const protocol::Bytes& chunk) {
  std::lock_guard lock(stderr_mutex());
  bool ok = chunk.empty() || std::fwrite(chunk.data(), 1, chunk.size(), stderr) == chunk.size();
  ok = std::fflush(stderr) == 0 && ok;
  if (!ok) acp_warn("failed to write acp stderr event", {{"error", util::quote_debug(std::strerror(errno))}});
}

std::string optional_text(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "None"; }

boost::asio::awaitable<void> pump(std::weak_ptr<KorvaneInner> vm, transport::EventReceiver events) {
  for (;;) {
    auto item = co_await events.recv();
    if (!item) {
      if (item.error().closed()) co_return;
      continue;  // fell behind: go on with what is kept
    }
    auto* envelope = std::get_if<protocol::ExtEnvelope>(&item->second);
    if (!envelope) continue;
    auto inner = vm.lock();
    if (!inner || inner->shutdown_started.load()) co_return;
    const auto* scope = std::get_if<protocol::VmOwnership>(&item->first);
    if (!scope || scope->vm_id != inner->vm_id) continue;
    if (auto delivered = deliver_acp_ext_event(*inner, *envelope); !delivered)
      acp_warn("failed to deliver acp extension event", {{"error", delivered.error().debug()}});
  }
}

}  // namespace

void spawn_acp_event_pump(const Korvane& vm) {
  const auto& inner = vm.inner();
  auto task = rt::spawn(inner->executor, pump(inner, inner->transport->subscribe_wire_events()));
  std::optional<rt::Task<void>> replaced;
  {
    std::lock_guard lock(inner->acp_event_pump_mutex);
    replaced = std::exchange(inner->acp_event_pump, std::move(task));
  }
}

std::expected<void, ClientError> deliver_acp_ext_event(KorvaneInner& vm, const protocol::ExtEnvelope& envelope) {
  if (!acp::is_acp(envelope)) return {};
  auto event = acp::deserialize<acp::AcpEvent>(envelope.payload);
  if (!event) return std::unexpected(ClientError::Sidecar{"invalid ACP event: " + event.error()});

  if (auto* note = std::get_if<acp::AcpSessionNotification>(&*event)) {
    auto notification = parse_json_rpc_notification(note->notification);
    if (!notification)
      return std::unexpected(ClientError::Sidecar{"invalid ACP session notification: " + notification.error().text()});
    bool found = vm.sessions.with(note->session_id, [&](SessionEntry& entry) {
      session::record_live_session_event(entry, std::move(*notification));
    });
    if (!found)
      acp_warn("received acp event for unknown session", {{"session_id", util::quote_debug(note->session_id)}});
  } else if (auto* err = std::get_if<acp::AcpAgentStderrEvent>(&*event)) {
    if (!err->session_id.empty() && !vm.sessions.contains(err->session_id))
      acp_warn("received acp stderr event for unknown session",
               {{"session_id", util::quote_debug(err->session_id)},
                {"agent_type", util::quote_debug(err->agent_type)},
                {"process_id", util::quote_debug(err->process_id)}});
    write_stderr(err->chunk);
  } else {
    auto& exited = std::get<acp::AcpAgentExitedEvent>(*event);
    acp_warn("acp agent adapter exited unexpectedly",
             {{"session_id", util::quote_debug(exited.session_id)},
              {"agent_type", util::quote_debug(exited.agent_type)},
              {"process_id", util::quote_debug(exited.process_id)},
              {"exit_code", optional_text(exited.exit_code)},
              {"restart", util::quote_debug(exited.restart)},
              {"restart_count", std::to_string(exited.restart_count)},
              {"max_restarts", std::to_string(exited.max_restarts)}});
    bool found = vm.sessions.with(exited.session_id, [&](SessionEntry& entry) {
      entry.agent_exits.send(AgentExitEvent{exited.session_id, exited.agent_type, exited.process_id, exited.exit_code,
                                            exited.restart, exited.restart_count, exited.max_restarts});
    });
    if (!found)
      acp_warn("received acp agent exit event for unknown session",
               {{"session_id", util::quote_debug(exited.session_id)}});
  }
  return {};
}

}  // namespace korvane::client
