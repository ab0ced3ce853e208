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
// What one GatherWakes takes: the wakes of its handler that run inside
// `finish`, those that go on to run after the handler in one batch, and all
// it runs inside `finish`, the wakes of the tasks it runs there included.
constexpr std::size_t kGathered = kHandOffs;
constexpr std::size_t kOverflow = 256;
constexpr std::size_t kDrained = 256;
}  // namespace

// The strands one thread is running, while it runs them.
struct StrandCore::Loop {
  asio::io_context* ctx;
  StrandPtr current;  // whose handlers run now
  StrandPtr next;     // scheduled here, runs once `current` is done
  Loop* outer;
  bool yield = false;  // `current` asked to go behind the queued work
  GatherWakes* gather = nullptr;  // takes the strands woken here, while it gathers

  static inline thread_local Loop* here = nullptr;

  // A strand run inside a GatherWakes's `finish` wakes into the same list.
  explicit Loop(asio::io_context& c) : ctx(&c), outer(here) {
    here = this;
    if (outer && outer->ctx == ctx && outer->gather && outer->gather->draining_) gather = outer->gather;
  }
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
  if (l && l->ctx == &s->ctx_ && l->gather && l->gather->take(s)) {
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
    else if (loop.gather && loop.gather->take(loop.current)) loop.current.reset();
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

// Strands that run one after another on the thread that takes this one
// op. Destroyed unrun, it destroys their handlers, as an Invoker does.
struct StrandCore::Batch {
  std::vector<StrandPtr> strands;
  std::size_t next = 0;

  explicit Batch(std::vector<StrandPtr> s) : strands(std::move(s)) {}
  Batch(Batch&& o) noexcept : strands(std::move(o.strands)), next(std::exchange(o.next, 0)) { o.strands.clear(); }
  ~Batch() {
    for (; next < strands.size(); ++next) strands[next]->abandon();
  }
  void operator()() {
    // A handler that throws: the rest are scheduled one by one.
    struct Rest {
      Batch& b;
      ~Rest() {
        for (; b.next < b.strands.size(); ++b.next) {
          b.strands[b.next]->waiting_.fetch_sub(1, std::memory_order_relaxed);
          post(std::move(b.strands[b.next]), true);
        }
      }
    } rest{*this};
    while (next < strands.size()) {
      StrandPtr s = std::move(strands[next++]);
      s->waiting_.fetch_sub(1, std::memory_order_relaxed);
      run(std::move(s));
    }
  }
};

void StrandCore::post_batch(std::vector<StrandPtr> strands) {
  if (strands.empty()) return;
  for (const StrandPtr& s : strands) s->waiting_.fetch_add(1, std::memory_order_relaxed);
  auto ex = strands.front()->ctx_.get_executor();
  asio::defer(ex, Batch(std::move(strands)));
}

GatherWakes::GatherWakes(asio::io_context& ctx) : loop_(std::make_unique<StrandCore::Loop>(ctx)) {
  gathered_.reserve(kGathered);
  loop_->gather = this;
}

bool GatherWakes::take(const StrandPtr& s) {
  if (draining_) {
    if (gathered_.size() >= kDrained) return false;
    gathered_.push_back(s);
  } else if (gathered_.size() < kGathered) {
    gathered_.push_back(s);
  } else if (overflow_.size() < kOverflow) {
    overflow_.push_back(s);
  } else {
    return false;
  }
  return true;
}

void GatherWakes::stop_gathering() {
  if (!loop_) return;
  loop_->gather = nullptr;
  loop_.reset();  // posts a strand it holds in its slot
  StrandCore::post_batch(std::move(overflow_));
}

// A handler that throws leaves the rest to ~GatherWakes.
void GatherWakes::finish() {
  draining_ = true;
  while (next_ < gathered_.size()) StrandCore::run(std::move(gathered_[next_++]));
  stop_gathering();
}

GatherWakes::~GatherWakes() {
  draining_ = false;
  std::vector<StrandPtr> rest;
  for (; next_ < gathered_.size(); ++next_) rest.push_back(std::move(gathered_[next_]));
  stop_gathering();
  StrandCore::post_batch(std::move(rest));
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
