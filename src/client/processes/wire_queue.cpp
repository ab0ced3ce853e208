#include "client/processes/wire_queue.hpp"

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "runtime/task.hpp"
#include "sidecar-client/sidecar_transport.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

WireQueue::WireQueue(SharedTransport transport, protocol::OwnershipScope scope, std::string log_target,
                     std::string subject)
    : transport_(std::move(transport)),
      scope_(std::move(scope)),
      log_target_(std::move(log_target)),
      subject_(std::move(subject)) {}

void WireQueue::push(protocol::RequestPayload request, std::string_view failure_log) {
  enqueue(Item{std::move(request), std::string(failure_log), std::nullopt});
}

rt::OneshotReceiver<WireQueue::Reply> WireQueue::push_awaited(protocol::RequestPayload request,
                                                              std::string_view sending_trace) {
  auto [tx, rx] = rt::oneshot<Reply>();
  enqueue(Item{std::move(request), std::string(sending_trace), std::move(tx)});
  return std::move(rx);
}

void WireQueue::enqueue(Item item) {
  std::unique_lock lock(mutex_);
  if (settled_ && *settled_) {
    const ClientError error = **settled_;
    lock.unlock();
    return fail(item, error);
  }
  queue_.push_back(std::move(item));
  kick_locked();
}

void WireQueue::settle(std::optional<ClientError> refused) {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = refused;
    if (refused) dropped.swap(queue_);
    else kick_locked();
  }
  for (auto& item : dropped) fail(item, *refused);
}

// A detached request for a process that never started has nothing to
// address: the start's failure was reported already.
void WireQueue::fail(Item& item, const ClientError& error) {
  if (item.reply) (void)std::move(*item.reply).send(std::unexpected(error));
}

void WireQueue::kick_locked() {
  if (!settled_ || *settled_ || queue_.empty()) return;
  if (draining_) return wake_.notify_one();
  draining_ = true;
  rt::spawn(executor_, drain(shared_from_this())).detach();
}

// Lives while requests wait or are in flight, so that every request of the
// queue starts on this one strand, in order: each runs until its frame is
// queued on the transport before the next one starts.
boost::asio::awaitable<void> WireQueue::drain(std::shared_ptr<WireQueue> self) {
  // An aborted drain (runtime going down) lets a later push start another.
  struct Aborted {
    WireQueue& q;
    bool finished = false;
    ~Aborted() {
      if (finished) return;
      std::lock_guard lock(q.mutex_);
      q.draining_ = false;
    }
  } guard{*self};
  const auto strand = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::deque<Item> batch;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty() && self->in_flight_ == 0) {
        self->draining_ = false;
        guard.finished = true;
        co_return;
      }
      batch.swap(self->queue_);
      self->in_flight_ += batch.size();
    }
    for (auto& item : batch) rt::detail::spawn_here(strand, send(self, std::move(item))).detach();
    co_await self->wake_.notified();
  }
}

boost::asio::awaitable<void> WireQueue::send(std::shared_ptr<WireQueue> self, Item item) {
  struct Answered {
    WireQueue& q;
    ~Answered() {
      {
        std::lock_guard lock(q.mutex_);
        --q.in_flight_;
      }
      q.wake_.notify_one();
    }
  } answered{*self};
  if (item.reply && !item.log.empty()) spdlog::debug("{} {} {}", self->log_target_, item.log, self->subject_);
  // Named arguments: GCC 12 may destroy the temporaries of a co_await expression twice.
  auto scope = self->scope_;
  std::optional<std::size_t> no_override;
  auto reply = co_await self->transport_->request_wire_with_frame_limit(std::move(scope), std::move(item.request),
                                                                        no_override);
  if (item.reply) {
    if (reply) (void)std::move(*item.reply).send(Reply(std::move(*reply)));
    else (void)std::move(*item.reply).send(std::unexpected(ClientError::from_transport(reply.error())));
  } else if (!reply && !item.log.empty()) {
    spdlog::warn("{} {} error={} {}", self->log_target_, item.log, ClientError::from_transport(reply.error()).message(),
                 self->subject_);
  }
}

}  // namespace korvane::client
