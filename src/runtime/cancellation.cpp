/*
 * Implements a cancellation flag with a list of waiting tasks and weak links to child states.
 * Cancelling sets the flag, wakes the waiters and then recurses into the children, while a poll
 * tests the same flag under the same mutex before it registers, so no cancellation falls between
 * the two.
 */
#include "runtime/cancellation.hpp"

#include "runtime/select.hpp"

#include <atomic>
#include <vector>

namespace korvane::rt {

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  detail::WaitList waiters;                    // guarded by mutex
  std::vector<std::weak_ptr<State>> children;  // guarded by mutex

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      // Declared before the lock, so it is destroyed only after the mutex is released.
      detail::Wakeups wake;
      std::lock_guard lock(mutex);
      if (cancelled.exchange(true)) return;
      waiters.wake_all(wake);
      kids.swap(children);
    }
    // Children are cancelled with this mutex released, so no two states are locked at once.
    for (auto& k : kids)
      if (auto c = k.lock()) c->cancel();
  }
};

CancellationToken::CancellationToken() : st_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { st_->cancel(); }

bool CancellationToken::is_cancelled() const { return st_->cancelled.load(); }

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  {
    std::lock_guard lock(st_->mutex);
    if (!st_->cancelled) {
      std::erase_if(st_->children, [](const std::weak_ptr<State>& k) { return k.expired(); });
      st_->children.push_back(c);
      return CancellationToken(std::move(c));
    }
  }
  // No other thread can see this new state yet, so no lock is needed.
  c->cancelled = true;
  return CancellationToken(std::move(c));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const { co_await wait(on_cancelled()); }

std::optional<std::monostate> CancellationToken::Branch::poll(const detail::WaiterPtr& w) {
  std::lock_guard lock(st_->mutex);
  if (st_->cancelled) return std::monostate{};
  reg_.ensure(st_, st_->mutex, st_->waiters, w);
  return std::nullopt;
}

}  // namespace korvane::rt
