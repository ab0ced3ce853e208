// Interactive shells: the pieces that the shell operations of Korvane
// (shells.cpp) and the host-side ACP terminals share: the shell numbering,
// the spawn gate, the ordered request queue of one shell and the pump task
// that starts a shell and carries its events to a sink.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/core/korvane.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "sidecar-protocol/requests.hpp"

namespace korvane::client {

// The requests that address one shell (writes, resizes, kills) in the order
// they were made: held until the start request has been answered, then sent
// one at a time, each after the previous answer. A shell that never started
// fails what waits and what comes later with the reason of its start.
class ShellWireQueue : public std::enable_shared_from_this<ShellWireQueue> {
 public:
  using Reply = std::expected<protocol::ResponsePayload, ClientError>;

  ShellWireQueue(SharedTransport transport, protocol::OwnershipScope scope, std::string shell_id)
      : transport_(std::move(transport)), scope_(std::move(scope)), shell_id_(std::move(shell_id)) {}

  // The answer is dropped; a transport failure is logged with `failure_log`.
  void push(protocol::RequestPayload request, std::string_view failure_log);
  // The answer, or the failure, arrives on the receiver.
  rt::OneshotReceiver<Reply> push_awaited(protocol::RequestPayload request);
  // Once: no error opens the queue; an error refuses it.
  void settle(std::optional<ClientError> refused);

 private:
  struct Item {
    protocol::RequestPayload request;
    std::string failure_log;                   // detached items
    std::optional<rt::OneshotSender<Reply>> reply;  // awaited items
  };
  void enqueue(Item item);
  void kick_locked();
  static void fail(Item& item, const ClientError& error);
  static boost::asio::awaitable<void> drain(std::shared_ptr<ShellWireQueue> self);

  SharedTransport transport_;
  protocol::OwnershipScope scope_;
  std::string shell_id_;
  rt::Executor executor_ = rt::Executor::current();  // made on the runtime; used from anywhere
  std::mutex mutex_;
  std::deque<Item> queue_;
  std::optional<std::optional<ClientError>> settled_;  // none: still starting
  bool draining_ = false;
};

namespace process {
// Feeds every chunk of the broadcast to the callback (with the tracked processes).
rt::Task<void> install_output_callback(rt::BroadcastSender<Chunk> sender, OutputCallback callback);
}  // namespace process

namespace shell {

// The next shell number of the client and its shell id "shell-{n}"; shells
// and ACP terminal shells take theirs from this one counter.
std::pair<std::uint64_t, std::string> next_shell_id(KorvaneInner& vm);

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
void start_shell(const Korvane& client, ShellStart start, ShellSink sink);

}  // namespace shell

}  // namespace korvane::client
