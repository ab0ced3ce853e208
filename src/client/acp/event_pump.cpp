// The VM's ACP event pump: keeps the extension events of its own VM from the
// connection's broadcast and hands each to the VM's sessions.
#include "client/acp/agent_requests.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/acp/acp_log.hpp"
#include "runtime/time.hpp"
#include "util/text.hpp"

namespace korvane::client {

namespace {

// One mutex for the process, created on first use, so chunks from the agents of different VMs are
// not mixed within a write.
std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

// The agent's bytes, unchanged, on the host process's standard error.
void write_stderr(const protocol::Bytes& chunk) {
  std::lock_guard lock(stderr_mutex());
  bool ok = chunk.empty() || std::fwrite(chunk.data(), 1, chunk.size(), stderr) == chunk.size();
  // The flush stands first in the expression so that it runs even after a short write; with the
  // operands swapped, a failed write would skip it.
  ok = std::fflush(stderr) == 0 && ok;
  if (!ok) acp_warn("failed to write acp stderr event", {{"error", util::quote_debug(std::strerror(errno))}});
}

std::string optional_text(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : "None"; }

// Shared by the pumps of all VMs in the process, and read again for each event, so a change takes
// effect while they run.
std::atomic<std::int64_t> pump_delay_us{0};

// Whether the pump goes on after this event.
bool handle(const std::weak_ptr<KorvaneInner>& vm, const transport::WireEvent& item) {
  // Events of other kinds and, further down, of other VMs are passed over with true: the broadcast
  // serves the whole connection, and one foreign event must not end this pump.
  const auto* envelope = std::get_if<protocol::ExtEnvelope>(&item.second);
  if (!envelope) return true;
  // The VM is held only while one event is handled. Between events the pump has just the weak
  // pointer, so it does not keep the VM alive.
  auto inner = vm.lock();
  if (!inner || inner->shutdown_started.load()) return false;
  const auto* scope = std::get_if<protocol::VmOwnership>(&item.first);
  if (!scope || scope->vm_id != inner->vm_id) return true;
  // A failed delivery is logged and the pump goes on, so one malformed event does not cost the
  // sessions the events after it.
  if (auto delivered = deliver_acp_ext_event(*inner, *envelope); !delivered)
    acp_warn("failed to deliver acp extension event", {{"error", delivered.error().debug()}});
  return true;
}

// The position counts events of the whole connection, including those passed over. Starting at 10,
// two events bring it to 12, and falling behind by three then brings it to 15.
boost::asio::awaitable<void> pump(std::weak_ptr<KorvaneInner> vm, transport::EventReceiver events,
                                  std::uint64_t position, rt::WatchSender<std::uint64_t> handled) {
  for (;;) {
    auto item = co_await events.recv();
    if (!item) {
      // Only a closed broadcast ends the loop here; any other error is a gap in the events.
      if (item.error().closed()) co_return;
      position += item.error().missed;  // fell behind: go on with what is kept
    } else {
      if (auto delay = pump_delay_us.load(std::memory_order_relaxed); delay > 0)
        co_await rt::sleep(std::chrono::microseconds(delay));
      if (!handle(vm, *item)) co_return;
      ++position;
    }
    // Sent after the event has been handled, so whoever sees position n knows that the sessions
    // already have what the first n events brought.
    handled.send(position);
  }
}

}  // namespace

void spawn_acp_event_pump(const std::shared_ptr<KorvaneInner>& inner) {
  SessionState& state = inner->concerns.get<SessionState>();
  // The receiver and the count come from one call, so the count matches the point where this
  // receiver starts.
  auto [events, first] = inner->transport->subscribe_wire_events_counted();
  // The progress starts at that count, so events from before the subscription are taken as handled
  // and a wait for them returns at once.
  auto [handled, progress] = rt::watch<std::uint64_t>(first);
  auto task = rt::spawn(inner->executor, pump(inner, std::move(events), first, std::move(handled)));
  // Declared outside the locked block so that an earlier pump's task is destroyed after the mutex
  // is released.
  std::optional<rt::Task<void>> replaced;
  {
    std::lock_guard lock(state.acp_event_pump_mutex);
    // Task and progress change under the same lock, so a waiter does not pick up the progress of a
    // pump that has been replaced.
    replaced = std::exchange(state.acp_event_pump, std::move(task));
    state.acp_events_handled = std::move(progress);
  }
}

boost::asio::awaitable<void> await_acp_events_handled(KorvaneInner& vm, std::uint64_t count) {
  // Bounded: a pump that is stuck must not hold a prompt's answer for ever.
  constexpr auto LIMIT = std::chrono::seconds(5);
  std::optional<rt::WatchReceiver<std::uint64_t>> progress;
  {
    SessionState& state = vm.concerns.get<SessionState>();
    std::lock_guard lock(state.acp_event_pump_mutex);
    // The receiver is copied under the lock and awaited outside it, as a mutex must not stay
    // locked across a suspension.
    progress = state.acp_events_handled;
  }
  // No pump was started for this VM, so there is nothing to wait for.
  if (!progress) co_return;
  // At least, not equal: missed events can carry the position from 11 to 15 and past a count of
  // 12. The result of the wait is dropped, so the caller cannot tell a timeout from success.
  auto reached = progress->wait_for([count](std::uint64_t n) { return n >= count; });
  (void)co_await rt::timeout(LIMIT, std::move(reached));
}

void set_acp_event_pump_delay(std::chrono::microseconds delay) {
  pump_delay_us.store(delay.count(), std::memory_order_relaxed);
}

std::expected<void, ClientError> deliver_acp_ext_event(KorvaneInner& inner, const protocol::ExtEnvelope& envelope) {
  // Extension events of other namespaces are no failure; they are ignored without a warning.
  if (!acp::is_acp(envelope)) return {};
  SessionState& vm = inner.concerns.get<SessionState>();
  auto event = acp::deserialize<acp::AcpEvent>(envelope.payload);
  if (!event) return std::unexpected(ClientError::Sidecar{"invalid ACP event: " + event.error()});

  if (auto* note = std::get_if<acp::AcpSessionNotification>(&*event)) {
    auto notification = parse_json_rpc_notification(note->notification);
    if (!notification)
      return std::unexpected(ClientError::Sidecar{"invalid ACP session notification: " + notification.error().text()});
    // The notification is moved inside the callback, which is for a session that was found. An
    // unknown session is only logged and the event still counts as delivered.
    bool found = vm.sessions.with(note->session_id, [&](SessionEntry& entry) {
      session::record_live_session_event(entry, std::move(*notification));
    });
    if (!found)
      acp_warn("received acp event for unknown session", {{"session_id", util::quote_debug(note->session_id)}});
  } else if (auto* err = std::get_if<acp::AcpAgentStderrEvent>(&*event)) {
    // An empty session id is accepted without a warning. In each case the bytes are written below,
    // so stderr output is not lost when its session is unknown.
    if (!err->session_id.empty() && !vm.sessions.contains(err->session_id))
      acp_warn("received acp stderr event for unknown session",
               {{"session_id", util::quote_debug(err->session_id)},
                {"agent_type", util::quote_debug(err->agent_type)},
                {"process_id", util::quote_debug(err->process_id)}});
    write_stderr(err->chunk);
  } else {
    // The last alternative is taken without a test, and std::get throws on any other, so a new
    // event type needs its own branch before this one.
    auto& exited = std::get<acp::AcpAgentExitedEvent>(*event);
    acp_warn("acp agent adapter exited unexpectedly",
             {{"session_id", util::quote_debug(exited.session_id)},
              {"agent_type", util::quote_debug(exited.agent_type)},
              {"process_id", util::quote_debug(exited.process_id)},
              {"exit_code", optional_text(exited.exit_code)},
              {"restart", util::quote_debug(exited.restart)},
              {"restart_count", std::to_string(exited.restart_count)},
              {"max_restarts", std::to_string(exited.max_restarts)}});
    // Restarted while restarts are left; otherwise the agent is gone.
    const bool restarts = exited.restart != "never" && exited.restart_count < exited.max_restarts;
    bool found = vm.sessions.with(exited.session_id, [&](SessionEntry& entry) {
      // Stored before the exit event is sent, so a listener woken by the final exit already finds
      // the agent marked as gone. The event itself is sent for restarts too.
      if (!restarts) entry.agent_alive.store(false);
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
