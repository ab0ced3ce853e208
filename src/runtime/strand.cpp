#include "runtime/strand.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>

namespace korvane::rt::detail {

namespace asio = boost::asio;

namespace {
// Bounds that keep other work of the context moving: handlers of one strand
// in a row, and strands handed from one to the next on one thread in a row.
constexpr int kBatch = 32;
constexpr int kHandOffs = 32;
}  // namespace

// The strands one thread is running, while it runs them.
struct StrandCore::Loop {
  asio::io_context* ctx;
  StrandPtr current;  // whose handlers run now
  StrandPtr next;     // scheduled here, runs once `current` is done
  Loop* outer;
  bool yield = false;  // `current` asked to go behind the queued work
  std::vector<StrandPtr>* gathered = nullptr;  // a GatherWakes's, while it gathers

  static inline thread_local Loop* here = nullptr;

  explicit Loop(asio::io_context& c) : ctx(&c), outer(here) { here = this; }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Also reached when a handler throws: the strand stays usable.
  ~Loop() {
    here = outer;
    if (current && !current->release()) post(std::move(current), true);
    if (next) post(std::move(next), true);
  }
};

// A strand's run queued in the io_context. Destroyed unrun (the context shut
// down), it destroys the strand's handlers, and the tasks with them; the
// count of waiting strands no longer matters then (and may be gone).
struct StrandCore::Invoker {
  StrandPtr s;
  explicit Invoker(StrandPtr p) : s(std::move(p)) {}
  Invoker(Invoker&&) noexcept = default;
  ~Invoker() {
    if (s) s->abandon();
  }
  void operator()() {
    s->waiting_.fetch_sub(1, std::memory_order_relaxed);
    run(std::move(s));
  }
};

StrandCore::~StrandCore() {
  while (Op* op = head_) {
    head_ = op->next;
    op->complete(op, false);
  }
}

bool StrandCore::running_in_this_thread() const {
  for (const Loop* l = Loop::here; l; l = l->outer)
    if (l->current.get() == this) return true;
  return false;
}

void StrandCore::push(Op* op) {
  (tail_ ? tail_->next : head_) = op;
  tail_ = op;
}

void StrandCore::enqueue(const StrandPtr& s, Op* op, bool may_run_here, bool continuation) {
  {
    std::lock_guard lock(s->mutex_);
    s->push(op);
    if (s->scheduled_) return;
    s->scheduled_ = true;
  }
  Loop* l = Loop::here;
  if (l && l->ctx == &s->ctx_ && l->gathered && l->gathered->size() < kHandOffs) {
    l->gathered->push_back(s);
  } else if (l && l->ctx == &s->ctx_ && s->waiting_.load(std::memory_order_relaxed) == 0) {
    // The slot takes the newest: the one it held has waited longest and
    // goes where any worker can take it.
    if (l->next) post(std::move(l->next), true);
    l->next = s;
  } else if (may_run_here && !l) {
    run(s);
  } else {
    post(s, continuation || l);
  }
}

void StrandCore::enqueue_yield(Op* op) {
  {
    std::lock_guard lock(mutex_);
    push(op);
  }
  for (Loop* l = Loop::here; l; l = l->outer)
    if (l->current.get() == this) l->yield = true;
}

void StrandCore::post(StrandPtr s, bool continuation) {
  s->waiting_.fetch_add(1, std::memory_order_relaxed);
  auto ex = s->ctx_.get_executor();
  if (continuation) asio::defer(ex, Invoker(std::move(s)));
  else asio::post(ex, Invoker(std::move(s)));
}

void StrandCore::run(StrandPtr s) {
  Loop loop(s->ctx_);
  loop.current = std::move(s);
  for (int handoffs = 0;;) {
    if (loop.current->run_batch(loop)) loop.current.reset();
    else post(std::move(loop.current), true);
    if (!loop.next) return;
    if (++handoffs > kHandOffs) {
      post(std::move(loop.next), true);
      return;
    }
    loop.current = std::move(loop.next);
  }
}

// True when the queue ran dry (the strand is idle again), false when the
// batch ended (bound or yield) with handlers left: still scheduled, for the
// caller to post.
bool StrandCore::run_batch(Loop& loop) {
  for (int n = 0; n < kBatch && !std::exchange(loop.yield, false); ++n) {
    Op* op = pop_or_release();
    if (!op) return true;
    op->complete(op, true);
  }
  return release();
}

StrandCore::Op* StrandCore::pop_or_release() {
  std::lock_guard lock(mutex_);
  Op* op = head_;
  if (!op) {
    scheduled_ = false;
    return nullptr;
  }
  head_ = op->next;
  if (!head_) tail_ = nullptr;
  return op;
}

bool StrandCore::release() {
  std::lock_guard lock(mutex_);
  if (head_) return false;
  scheduled_ = false;
  return true;
}

GatherWakes::GatherWakes(asio::io_context& ctx) : loop_(std::make_unique<StrandCore::Loop>(ctx)) {
  gathered_.reserve(kHandOffs);
  loop_->gathered = &gathered_;
}

void GatherWakes::stop_gathering() {
  if (!loop_) return;
  loop_->gathered = nullptr;
  loop_.reset();  // posts a strand it holds in its slot
}

// A handler that throws leaves the rest to ~GatherWakes.
void GatherWakes::finish() {
  stop_gathering();
  while (next_ < gathered_.size()) StrandCore::run(std::move(gathered_[next_++]));
}

GatherWakes::~GatherWakes() {
  stop_gathering();
  for (; next_ < gathered_.size(); ++next_) StrandCore::post(std::move(gathered_[next_]), true);
}

// Handlers destroyed may queue more on this strand: those go too.
void StrandCore::abandon() {
  for (;;) {
    Op* ops;
    {
      std::lock_guard lock(mutex_);
      ops = std::exchange(head_, nullptr);
      tail_ = nullptr;
      if (!ops) {
        scheduled_ = false;
        return;
      }
    }
    while (Op* op = ops) {
      ops = op->next;
      op->complete(op, false);
    }
  }
}

}  // namespace korvane::rt::detail
