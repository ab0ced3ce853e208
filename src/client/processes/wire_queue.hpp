// The requests that address one started process or shell (standard-input
// writes and the close, resizes, signals) in the order they were made: held
// until the start request has been answered, then sent in that order without
// waiting for earlier answers, so that a signal never waits behind a write
// the sidecar is slow to answer. Each answer goes to its caller or is
// dropped. Holds the transport, never the VM.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/core/client_error.hpp"
#include "client/core/pool.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "sidecar-protocol/frames.hpp"

namespace korvane::client {

class WireQueue : public std::enable_shared_from_this<WireQueue> {
 public:
  using Reply = std::expected<protocol::ResponsePayload, ClientError>;

  // Made on the runtime (its requests go out there); used from anywhere.
  // `log_target` and `subject` frame the failure logs, e.g.
  // "[korvane_client::shell]" and "shell_id=shell-1".
  WireQueue(SharedTransport transport, protocol::OwnershipScope scope, std::string log_target, std::string subject);
  virtual ~WireQueue() = default;

  // The answer is dropped; a transport failure is logged with `failure_log`
  // when one is given.
  void push(protocol::RequestPayload request, std::string_view failure_log = {});
  // The answer, or the failure, arrives on the receiver; `sending_trace`,
  // when given, is traced as the request goes out.
  rt::OneshotReceiver<Reply> push_awaited(protocol::RequestPayload request, std::string_view sending_trace = {});
  // Once: no error opens the queue; an error refuses it, and what waits and
  // what comes later fails with it (there is nothing to address).
  void settle(std::optional<ClientError> refused);

 private:
  struct Item {
    protocol::RequestPayload request;
    std::string log;                                // failure log (detached) or sending trace (awaited)
    std::optional<rt::OneshotSender<Reply>> reply;  // awaited items
  };
  void enqueue(Item item);
  void kick_locked();
  static void fail(Item& item, const ClientError& error);
  static boost::asio::awaitable<void> drain(std::shared_ptr<WireQueue> self);
  static boost::asio::awaitable<void> send(std::shared_ptr<WireQueue> self, Item item);

  SharedTransport transport_;
  protocol::OwnershipScope scope_;
  std::string log_target_;
  std::string subject_;
  rt::Executor executor_ = rt::Executor::current();
  rt::Notify wake_;  // an item queued, or a request answered
  std::mutex mutex_;
  std::deque<Item> queue_;
  std::optional<std::optional<ClientError>> settled_;  // none: still starting
  bool draining_ = false;
  std::size_t in_flight_ = 0;  // sent by the drain, not yet answered
};

// The queue of one tracked process: its answers and failures are dropped.
class ProcessWireQueue final : public WireQueue {
 public:
  ProcessWireQueue(SharedTransport transport, protocol::OwnershipScope scope)
      : WireQueue(std::move(transport), std::move(scope), "[korvane_client::process]", {}) {}
};

// The queue of one shell (or the shell of an ACP terminal).
class ShellWireQueue final : public WireQueue {
 public:
  ShellWireQueue(SharedTransport transport, protocol::OwnershipScope scope, const std::string& shell_id)
      : WireQueue(std::move(transport), std::move(scope), "[korvane_client::shell]", "shell_id=" + shell_id) {}
};

}  // namespace korvane::client
