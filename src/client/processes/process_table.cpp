// The process table's questions and bounds: eviction of exited processes,
// the descriptions of tracked processes, and the VM-wide list that merges
// the sidecar's snapshot with them.
#include <fmt/format.h>

#include "client/processes/processes.hpp"
#include "client/processes/process_helpers.hpp"
#include "sidecar-protocol/debug.hpp"

namespace korvane::client {

namespace {

SpawnedProcessInfo describe(std::uint32_t pid, const ProcessEntry& entry) {
  auto exit = *entry.exit.borrow();
  return {pid, entry.command, entry.args, !exit.has_value(), exit ? exit->code : std::nullopt, entry.started_at};
}

double observe(ProcessState& vm, std::unordered_map<std::string, double>& map, const std::string& key, double now) {
  std::lock_guard lock(vm.observed_times_lock);
  if (auto it = map.find(key); it != map.end()) return it->second;
  map.emplace(key, now);
  process::prune_string_f64_map(map, process::OBSERVED_TIMES_LIMIT);
  auto it = map.find(key);
  return it == map.end() ? now : it->second;
}

}  // namespace

void Processes::prune_exited_processes_locked(std::size_t reserve) const {
  ProcessState& vm = process_state();
  std::vector<std::pair<std::uint32_t, bool>> entries;
  for (const auto& [pid, entry] : vm.processes.entries()) entries.emplace_back(pid, entry->exit.borrow()->has_value());
  const std::size_t bound = reserve <= MAX_TRACKED_PROCESSES ? MAX_TRACKED_PROCESSES - reserve : 0;
  if (entries.size() <= bound) return;
  for (std::uint32_t victim : process::exited_pids_to_prune(std::move(entries), bound)) {
    auto entry = vm.processes.remove(victim);
    if (!entry) continue;
    std::optional<std::uint32_t> guest = *entry->guest_pid.borrow();
    std::lock_guard lock(vm.observed_times_lock);
    vm.process_exit_times.erase(entry->wire_process_id);
    vm.process_start_times.erase(fmt::format("{}:{}", entry->wire_process_id, victim));
    if (guest) vm.process_start_times.erase(fmt::format("{}:{}", entry->wire_process_id, *guest));
  }
}

double Processes::observed_start_time(const std::string& key, double now) const {
  return observe(process_state(), process_state().process_start_times, key, now);
}

double Processes::observed_exit_time(const std::string& key, double now) const {
  return observe(process_state(), process_state().process_exit_times, key, now);
}

std::expected<SpawnedProcessInfo, ClientError> Processes::get_process(std::uint32_t pid) const {
  auto entry = process_state().processes.find(pid);
  if (!entry) return std::unexpected(ClientError::ProcessNotFound{pid});
  return describe(pid, *entry);
}

std::vector<SpawnedProcessInfo> Processes::list_processes() const {
  std::vector<SpawnedProcessInfo> out;
  for (const auto& [pid, entry] : process_state().processes.entries()) out.push_back(describe(pid, *entry));
  return out;
}

boost::asio::awaitable<std::expected<std::vector<ProcessInfo>, Failure>> Processes::all_processes() const {
  auto scope = protocol::OwnershipScope{vm_ownership()};
  auto request = protocol::RequestPayload{protocol::GetProcessSnapshot{}};
  auto reply = co_await inner_->transport->request_wire(std::move(scope), std::move(request));
  if (!reply)
    co_return std::unexpected(Failure(std::move(reply.error())).context("all_processes: GetProcessSnapshot request failed"));
  if (auto* rejected = std::get_if<protocol::RejectedResponse>(&*reply))
    co_return std::unexpected(Failure(ClientError::Kernel{std::move(rejected->code), std::move(rejected->message)}));
  auto* snapshot = std::get_if<protocol::ProcessSnapshotResponse>(&*reply);
  if (!snapshot)
    co_return std::unexpected(
        Failure(ClientError::Sidecar{"all_processes: unexpected response " + protocol::debug_string(*reply)}));

  std::vector<process::TrackedProcess> tracked;
  for (const auto& [pid, entry] : process_state().processes.entries())
    tracked.push_back({pid, entry->wire_process_id, entry->command, entry->args, *entry->exit.borrow(),
                       *entry->guest_pid.borrow()});
  const double now = process::epoch_ms_now();
  co_return process::merge_process_snapshot(
      snapshot->processes, tracked, [&](const std::string& key) { return observed_start_time(key, now); },
      [&](const std::string& key) { return observed_exit_time(key, now); });
}

}  // namespace korvane::client
