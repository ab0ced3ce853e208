#include "client/processes/wire_queue.hpp"

#include "runtime/task.hpp"
#include "sidecar-client/sidecar_transport.hpp"

namespace korvane::client {

void ProcessWireQueue::push(protocol::RequestPayload request) {
  std::lock_guard lock(mutex_);
  if (gate_ == Gate::Refused) return;
  queue_.push_back(std::move(request));
  kick_locked();
}

void ProcessWireQueue::settle(bool started) {
  std::lock_guard lock(mutex_);
  if (gate_ != Gate::Waiting) return;
  gate_ = started ? Gate::Open : Gate::Refused;
  if (!started) queue_.clear();
  kick_locked();
}

void ProcessWireQueue::kick_locked() {
  if (gate_ != Gate::Open || draining_ || queue_.empty()) return;
  draining_ = true;
  rt::spawn(rt::Executor::current(), drain(shared_from_this())).detach();
}

boost::asio::awaitable<void> ProcessWireQueue::drain(std::shared_ptr<ProcessWireQueue> self) {
  // An aborted drain (runtime going down) lets a later push start another.
  struct Aborted {
    ProcessWireQueue& q;
    bool finished = false;
    ~Aborted() {
      if (finished) return;
      std::lock_guard lock(q.mutex_);
      q.draining_ = false;
    }
  } guard{*self};
  for (;;) {
    protocol::RequestPayload next;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        self->draining_ = false;
        guard.finished = true;
        co_return;
      }
      next = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    auto scope = self->scope_;
    (void)co_await self->transport_->request_wire(std::move(scope), std::move(next));
  }
}

}  // namespace korvane::client
