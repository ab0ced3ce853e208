// Interactive shells: the pieces that the shell operations of Processes
// (shells.cpp) and the host-side ACP terminals share: the shell numbering,
// the spawn gate, the ordered request queue of one shell (wire_queue.hpp)
// and the pump task that starts a shell and carries its events to a sink.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/processes/processes.hpp"
#include "client/processes/wire_queue.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "sidecar-protocol/requests.hpp"

namespace korvane::client {

namespace process {
// Feeds every chunk of the broadcast to the callback (with the tracked processes).
rt::Task<void> install_output_callback(rt::BroadcastSender<Chunk> sender, OutputCallback callback);
}  // namespace process

namespace shell {

// The next shell number of the client and its shell id "shell-{n}"; shells
// and ACP terminal shells take theirs from this one counter.
std::pair<std::uint64_t, std::string> next_shell_id(ProcessState& vm);

// Returns when the gate is true or its sender is gone; no time limit.
boost::asio::awaitable<void> wait_for_spawn(rt::WatchReceiver<bool> gate);

// Where a shell's pump delivers what happens to the shell. The ordinary
// shell records exits in the exited-shell log; a terminal keeps its own.
struct ShellSink {
  std::function<void(bool is_stderr, Chunk chunk)> output;
  // The exit code, or none when the shell ended unseen (its events lost).
  std::function<void(std::optional<std::int32_t> code)> exited;
  // The start was refused or could not be sent; the sink writes the warning.
  std::function<void(const ClientError& error)> start_failed;
};

struct ShellStart {
  std::uint64_t number = 0;
  std::string shell_id;
  std::string wire_process_id;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  ShellEntryPtr entry;
  rt::WatchSender<bool> gate;
};

// Enters the shell into the table, starts its pump task (which sends the
// start request after subscribing to the events) and tracks the task under
// the shell number. Returns at once.
void start_shell(const Processes& client, ShellStart start, ShellSink sink);

}  // namespace shell

}  // namespace korvane::client
