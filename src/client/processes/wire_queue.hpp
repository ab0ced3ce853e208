// The requests that address one started process (standard-input writes, the
// close, signals) in the order they were made: held until the start request
// has been answered, then sent one at a time, each after the previous answer.
// Answers and failures are dropped. Holds the transport, never the VM.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "client/core/pool.hpp"
#include "sidecar-protocol/frames.hpp"

namespace korvane::client {

class ProcessWireQueue : public std::enable_shared_from_this<ProcessWireQueue> {
 public:
  ProcessWireQueue(SharedTransport transport, protocol::OwnershipScope scope)
      : transport_(std::move(transport)), scope_(std::move(scope)) {}

  void push(protocol::RequestPayload request);
  // The start was answered: `started` opens the queue, else what waits and
  // what comes later is dropped (there is no process to address).
  void settle(bool started);

 private:
  enum class Gate { Waiting, Open, Refused };
  void kick_locked();
  static boost::asio::awaitable<void> drain(std::shared_ptr<ProcessWireQueue> self);

  SharedTransport transport_;
  protocol::OwnershipScope scope_;
  std::mutex mutex_;
  std::deque<protocol::RequestPayload> queue_;
  Gate gate_ = Gate::Waiting;
  bool draining_ = false;
};

}  // namespace korvane::client
