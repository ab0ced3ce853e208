// The pure steps of the process layer: eviction choice, the bounded
// first-seen time maps, the clock, exec's capture bound, the merge of the
// sidecar's snapshot with the tracked processes, and the process forest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/core/client_error.hpp"
#include "client/processes/process_types.hpp"
#include "sidecar-protocol/responses.hpp"

namespace korvane::client::process {

inline constexpr std::uint64_t EXEC_CAPTURE_LIMIT = 16777216;
inline constexpr std::size_t OBSERVED_TIMES_LIMIT = 4096;

// The exited pids to evict, lowest first, so that at most `bound` entries
// remain (fewer evicted when too few have exited).
std::vector<std::uint32_t> exited_pids_to_prune(std::vector<std::pair<std::uint32_t, bool>> entries,
                                                std::size_t bound);

// Keeps the `limit` greatest keys (byte order); values play no part.
void prune_string_f64_map(std::unordered_map<std::string, double>& map, std::size_t limit);

// Milliseconds since the epoch, not rounded; 0 before the epoch.
double epoch_ms_now();
std::int64_t epoch_ms_now_i64();

ClientError exec_output_limit_error(std::string_view stream, std::uint64_t total);
// Appends while the total of both streams stays at or below the limit.
std::expected<void, ClientError> append_exec_output(std::vector<std::uint8_t>& buffer,
                                                    std::span<const std::uint8_t> chunk, std::uint64_t& total,
                                                    std::string_view stream);

// What the merge knows of one tracked process.
struct TrackedProcess {
  std::uint32_t pid = 0;
  std::string wire_process_id;
  std::string command;
  std::vector<std::string> args;
  std::optional<ProcessExit> exit;
  std::optional<std::uint32_t> guest_pid;
};

// The first-seen time stored for a key (storing `now` first when it is new).
using ObserveTime = std::function<double(const std::string& key)>;

// Every snapshot entry (pids translated to client pids, tracked ones with
// their spawned command), then the tracked processes the snapshot does not
// list, sorted by pid (stable).
std::vector<ProcessInfo> merge_process_snapshot(const std::vector<protocol::ProcessSnapshotEntry>& snapshot,
                                                const std::vector<TrackedProcess>& tracked,
                                                const ObserveTime& start_time, const ObserveTime& exit_time);

// Records whose ppid is the pid of some record hang under it; the others are
// roots. Each record occurs at most once; one that no root reaches is left out.
std::vector<ProcessTreeNode> build_process_forest(std::vector<ProcessInfo> records);

}  // namespace korvane::client::process
