#include "runtime/waiter.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace korvane::rt::detail {
namespace {

namespace asio = boost::asio;

// Lives in every execution context that parks a task; shut down with it.
class ParkService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), reg_(std::make_shared<Registry>()) {}
  const std::shared_ptr<Registry>& registry() const { return reg_; }

 private:
  void shutdown() override { reg_->close(); }
  std::shared_ptr<Registry> reg_;
};

// The registries whose wake-ups this thread is in the middle of.
thread_local boost::container::small_vector<const Registry*, 4> resuming_here;

}  // namespace

// Looking a service up takes the context's lock: each thread keeps the last
// one it found. A context destroyed closes its registry first, so a closed
// entry (another context may have its address now) is looked up again.
std::shared_ptr<Registry> Registry::of(asio::execution_context& ctx) {
  thread_local asio::execution_context* last_ctx = nullptr;
  thread_local std::shared_ptr<Registry> last;
  if (last_ctx == &ctx && last && !last->closed_flag_.load(std::memory_order_acquire)) return last;
  last = asio::use_service<ParkService>(ctx).registry();
  last_ctx = &ctx;
  return last;
}

Registry::Shard& Registry::shard_for(const void* p) {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  return shards_[(v >> 6 ^ v >> 12) % shards_.size()];
}

Registry::LifeShard& Registry::life_for(const void* p) {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  return life_[(v >> 6 ^ v >> 12) % life_.size()];
}

void Registry::forget(ExecutorHolder* h) {
  LifeShard& s = life_for(h);
  std::lock_guard lock(s.mutex);
  if (!h->held_) return;
  if (h->prev_held_) h->prev_held_->next_held_ = h->next_held_;
  else s.head = h->next_held_;
  if (h->next_held_) h->next_held_->prev_held_ = h->prev_held_;
  h->prev_held_ = h->next_held_ = nullptr;
  h->held_ = false;
}

void Registry::close() {
  closed_flag_.store(true, std::memory_order_release);
  for (auto& s : life_) {
    std::lock_guard lock(s.mutex);
    s.closed = true;
    while (ExecutorHolder* h = s.head) {
      s.head = h->next_held_;
      h->prev_held_ = h->next_held_ = nullptr;
      h->held_ = false;
      h->drop_executors();
    }
  }
  // Destroying a parked task may notify or close others: collect first,
  // destroy outside the lock.
  for (auto& s : shards_) {
    std::vector<ParkHandler> handlers;
    std::vector<asio::any_io_executor> executors;
    {
      std::lock_guard lock(s.mutex);
      s.closed = true;
      while (Waiter* w = s.head) {
        if (w->handler_) handlers.push_back(std::move(*w->handler_));
        w->handler_.reset();
        executors.push_back(std::move(w->work_));
        executors.push_back(std::move(w->ex_));
        w->strand_work_.reset();
        w->strand_.reset();
        w->unlink();
      }
    }
    handlers.clear();
    executors.clear();
  }
  // A wake-up that took its task before the shard closed may still be
  // queueing it on a strand (which destroys it there once the strand service
  // is shut down); the context must outlive that. A wake-up of this thread's
  // own (a context closed from a destructor it runs) is not waited for.
  const int own = static_cast<int>(std::count(resuming_here.begin(), resuming_here.end(), this));
  for (int n; (n = resuming_.load(std::memory_order_acquire)) > own;) resuming_.wait(n, std::memory_order_acquire);
}

Registry::Resuming::Resuming(Registry& reg) : reg_(reg) {
  reg_.resuming_.fetch_add(1, std::memory_order_relaxed);
  resuming_here.push_back(&reg_);
}

Registry::Resuming::~Resuming() {
  resuming_here.pop_back();
  if (reg_.resuming_.fetch_sub(1, std::memory_order_release) == 1) reg_.resuming_.notify_all();
}

Waiter::Waiter(const asio::any_io_executor& ex)
    : reg_(Registry::of(asio::query(ex, asio::execution::context))), shard_(reg_->shard_for(this)) {
  std::lock_guard lock(shard_.mutex);
  if (shard_.closed) return;
  ex_ = ex;
  if (const auto* strand = ex.target<Strand>()) strand_.emplace(*strand);
  link();
}

Waiter::~Waiter() {
  std::lock_guard lock(shard_.mutex);
  if (linked_) unlink();
}

void Waiter::link() {
  prev_ = nullptr;
  next_ = shard_.head;
  if (next_) next_->prev_ = this;
  shard_.head = this;
  linked_ = true;
}

void Waiter::unlink() {
  if (prev_) prev_->next_ = next_;
  else shard_.head = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  linked_ = false;
}

void Waiter::reset() {
  before_park_ = nullptr;
  std::lock_guard lock(shard_.mutex);
  notified_.store(false, std::memory_order_relaxed);
}

void Waiter::prepare_park() {
  if (!before_park_) return;
  auto self = shared_from_this();
  while (BeforePark* b = std::exchange(before_park_, nullptr)) {
    before_park_ = b->next_before_park_;
    b->before_park(self);
  }
}

void Waiter::start(ParkHandler h) {
  std::unique_lock lock(shard_.mutex);
  if (shard_.closed) {
    lock.unlock();
    return;  // the context is going away: `h`, and the task with it, is destroyed
  }
  if (notified_.load(std::memory_order_relaxed)) {
    Registry::Resuming resuming(*reg_);
    resume_unlocked(lock, [h = std::move(h)]() mutable { std::move(h)(boost::system::error_code{}); });
    return;
  }
  handler_.emplace(std::move(h));
  if (strand_)
    strand_work_.emplace(asio::prefer(strand_->get_inner_executor(), asio::execution::outstanding_work.tracked));
  else work_ = asio::prefer(ex_, asio::execution::outstanding_work.tracked);
}


void Waiter::finish(std::unique_lock<std::mutex>& lock, boost::system::error_code ec) {
  Registry::Resuming resuming(*reg_);  // outlives the work and strand below
  ParkHandler h = std::move(*handler_);
  handler_.reset();
  // The context's work is held until the handler is queued.
  std::optional<TrackedWork> strand_work = std::move(strand_work_);
  strand_work_.reset();
  asio::any_io_executor work = std::move(work_);
  work_ = asio::any_io_executor();
  resume_unlocked(lock, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

// Deferred, not posted: woken from a worker, the task resumes on that same
// thread once the waker yields (no hand-over to another thread); woken from
// any other thread, it is an ordinary post. Queued outside the shard lock: a
// closing context destroys the handler, and the task with it, on the spot,
// and those destructors take channel locks.
template <class H>
void Waiter::resume_unlocked(std::unique_lock<std::mutex>& lock, H&& h) {
  std::optional<Strand> strand = strand_;
  asio::any_io_executor ex = strand ? asio::any_io_executor() : ex_;
  lock.unlock();
  if (strand) asio::defer(*strand, std::forward<H>(h));
  else asio::defer(ex, std::forward<H>(h));
}

void Waiter::notify() {
  std::unique_lock lock(shard_.mutex);
  notified_.store(true, std::memory_order_release);
  if (handler_) finish(lock, {});
}

void Waiter::cancel() {
  std::unique_lock lock(shard_.mutex);
  if (handler_) finish(lock, asio::error::operation_aborted);
}

unsigned random_below(unsigned n) {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= reinterpret_cast<std::uintptr_t>(&seed);
    return seed | 1;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<unsigned>(state % n);
}

}  // namespace korvane::rt::detail
