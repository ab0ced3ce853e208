#include "client/processes/process_helpers.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

namespace korvane::client::process {

std::vector<std::uint32_t> exited_pids_to_prune(std::vector<std::pair<std::uint32_t, bool>> entries,
                                                std::size_t bound) {
  std::vector<std::uint32_t> victims;
  if (entries.size() <= bound) return victims;
  const std::size_t wanted = entries.size() - bound;
  std::ranges::sort(entries, {}, &std::pair<std::uint32_t, bool>::first);
  for (const auto& [pid, exited] : entries) {
    if (victims.size() == wanted) break;
    if (exited) victims.push_back(pid);
  }
  return victims;
}

void prune_string_f64_map(std::unordered_map<std::string, double>& map, std::size_t limit) {
  if (map.size() <= limit) return;
  std::vector<std::string_view> keys;
  keys.reserve(map.size());
  for (const auto& [key, _] : map) keys.emplace_back(key);
  // std::string_view compares as unsigned bytes (char_traits<char>::compare).
  const std::size_t excess = keys.size() - limit;
  std::ranges::nth_element(keys, keys.begin() + static_cast<std::ptrdiff_t>(excess));
  std::vector<std::string> doomed(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(excess));
  for (const auto& key : doomed) map.erase(key);
}

double epoch_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration<double, std::milli>(since).count();
}

std::int64_t epoch_ms_now_i64() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

ClientError exec_output_limit_error(std::string_view stream, std::uint64_t total) {
  return ClientError::Sidecar{fmt::format("exec {} capture is {} bytes, limit is {}", stream, total, EXEC_CAPTURE_LIMIT)};
}

std::expected<void, ClientError> append_exec_output(std::vector<std::uint8_t>& buffer,
                                                    std::span<const std::uint8_t> chunk, std::uint64_t& total,
                                                    std::string_view stream) {
  if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - total)
    return std::unexpected(exec_output_limit_error(stream, std::numeric_limits<std::uint64_t>::max()));
  const std::uint64_t next = total + chunk.size();
  if (next > EXEC_CAPTURE_LIMIT) return std::unexpected(exec_output_limit_error(stream, next));
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  total = next;
  return {};
}

std::vector<ProcessInfo> merge_process_snapshot(const std::vector<protocol::ProcessSnapshotEntry>& snapshot,
                                                const std::vector<TrackedProcess>& tracked,
                                                const ObserveTime& start_time, const ObserveTime& exit_time) {
  std::map<std::string_view, const TrackedProcess*> by_wire_id;
  std::map<std::uint32_t, std::uint32_t> client_pid_of;
  for (const auto& t : tracked) {
    by_wire_id.emplace(t.wire_process_id, &t);
    if (t.guest_pid) client_pid_of.emplace(*t.guest_pid, t.pid);
  }
  auto translate = [&](std::uint32_t pid) {
    auto it = client_pid_of.find(pid);
    return it == client_pid_of.end() ? pid : it->second;
  };

  std::vector<ProcessInfo> out;
  out.reserve(snapshot.size() + tracked.size());
  std::set<std::uint32_t> seen;
  for (const auto& e : snapshot) {
    ProcessInfo info;
    info.pid = translate(e.pid);
    info.ppid = translate(e.ppid);
    info.pgid = translate(e.pgid);
    info.sid = translate(e.sid);
    info.start_time = start_time(fmt::format("{}:{}", e.process_id, e.pid));
    if (auto it = by_wire_id.find(e.process_id); it != by_wire_id.end()) {
      const TrackedProcess& t = *it->second;
      info.command = t.command;
      info.args = t.args;
      info.status = t.exit ? ProcessStatus::Exited : ProcessStatus::Running;
      info.exit_code = t.exit && t.exit->code ? t.exit->code : e.exit_code;
      if (t.exit) info.exit_time = exit_time(e.process_id);
    } else {
      info.command = e.command;
      info.args = e.args;
      info.status = e.status == protocol::ProcessSnapshotStatus::Exited ? ProcessStatus::Exited : ProcessStatus::Running;
      info.exit_code = e.exit_code;
    }
    info.driver = e.driver;
    info.cwd = e.cwd;
    seen.insert(info.pid);
    out.push_back(std::move(info));
  }
  for (const auto& t : tracked) {
    if (seen.contains(t.pid)) continue;
    ProcessInfo info;
    info.pid = t.pid;
    info.pgid = t.pid;
    info.sid = t.pid;
    info.command = t.command;
    info.args = t.args;
    info.status = t.exit ? ProcessStatus::Exited : ProcessStatus::Running;
    info.exit_code = t.exit ? t.exit->code : std::nullopt;
    info.start_time = start_time(fmt::format("{}:{}", t.wire_process_id, t.pid));
    if (t.exit) info.exit_time = exit_time(t.wire_process_id);
    out.push_back(std::move(info));
  }
  // By pid; equal pids keep their order (a stable sort by hand: clang
  // objects to libstdc++ 12's stable_sort buffer).
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return std::tie(out[a].pid, a) < std::tie(out[b].pid, b); });
  std::vector<ProcessInfo> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

namespace {

struct Forest {
  std::vector<ProcessInfo>& records;
  std::map<std::uint32_t, std::vector<std::size_t>> children_of;
  std::vector<bool> visited;

  // Iterative, so a deep parent chain cannot exhaust the stack.
  ProcessTreeNode build(std::size_t root) {
    struct Frame {
      ProcessTreeNode node;
      const std::vector<std::size_t>* kids;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto open = [&](std::size_t index) {
      visited[index] = true;
      auto it = children_of.find(records[index].pid);
      static const std::vector<std::size_t> none;
      stack.push_back({ProcessTreeNode{records[index], {}}, it == children_of.end() ? &none : &it->second});
    };
    open(root);
    for (;;) {
      Frame& top = stack.back();
      if (top.next < top.kids->size()) {
        std::size_t child = (*top.kids)[top.next++];
        if (!visited[child]) open(child);
        continue;
      }
      ProcessTreeNode done = std::move(top.node);
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().node.children.push_back(std::move(done));
    }
  }
};

}  // namespace

std::vector<ProcessTreeNode> build_process_forest(std::vector<ProcessInfo> records) {
  std::set<std::uint32_t> pids;
  for (const auto& r : records) pids.insert(r.pid);
  Forest forest{records, {}, std::vector<bool>(records.size(), false)};
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (pids.contains(records[i].ppid)) forest.children_of[records[i].ppid].push_back(i);
    else roots.push_back(i);
  }
  std::vector<ProcessTreeNode> out;
  out.reserve(roots.size());
  for (std::size_t root : roots) out.push_back(forest.build(root));
  return out;
}

}  // namespace korvane::client::process
