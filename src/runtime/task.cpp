#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

namespace korvane::rt::detail {

namespace asio = boost::asio;

void TaskCore::finish_with(TaskError e) {
  Wakeups wake;
  std::lock_guard lock(mutex);
  if (finished) return;
  store_error(std::move(e));
  finished = true;
  joiners.wake_all(wake);
}

TaskError TaskCore::error_from(std::exception_ptr e) const {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted && abort_requested())
      return TaskError{TaskError::Kind::Aborted, "aborted", nullptr};
    return TaskError{TaskError::Kind::Failed, err.what(), e};
  } catch (const std::exception& err) {
    return TaskError{TaskError::Kind::Failed, err.what(), e};
  } catch (...) {
    return TaskError{TaskError::Kind::Failed, "unknown exception", e};
  }
}

// The coroutine machinery keeps using the cancellation signal until the
// completion handler runs, after the body is gone: the handler holds the state.
auto TaskCore::keep_alive() {
  return [keep = shared_from_this()](std::exception_ptr) {};
}

// Starts the body from a handler of its own strand, never inline in the
// caller: spawning may happen under a lock, and the body may run until its
// first suspension. A launch destroyed unrun (the context went away first)
// ends the task as aborted.
struct TaskCore::Launch {
  std::shared_ptr<TaskCore> core;
  std::optional<asio::awaitable<void>> body;

  Launch(std::shared_ptr<TaskCore> c, asio::awaitable<void> b) : core(std::move(c)), body(std::move(b)) {}
  Launch(Launch&& o) noexcept : core(std::move(o.core)), body(std::exchange(o.body, std::nullopt)) {}
  ~Launch() {
    if (!body) return;
    body.reset();
    core->finish_with(TaskError{TaskError::Kind::Aborted, "aborted", nullptr});
  }
  void operator()() {
    auto b = std::move(*body);
    body.reset();
    core->start(std::move(b));
  }
};

void TaskCore::start(asio::awaitable<void> body) {
  asio::co_spawn(strand_, std::move(body), asio::bind_cancellation_slot(signal_.slot(), keep_alive()));
}

TaskCore::~TaskCore() {
  if (reg_) reg_->forget(this);
}

void TaskCore::drop_executors() {
  strand_ = asio::any_io_executor();
  signal_.slot().clear();
}

bool TaskCore::launch(asio::awaitable<void> body, const Executor& ex) {
  bool posted = ex.reg_ && ex.reg_->hold(this, [&] {
    reg_ = ex.reg_;
    strand_ = make_task_strand(*ex.base_, ex.reg_->strands_waiting());
    // Deferred: spawned from a worker, the task starts on that worker once
    // the spawner yields instead of waking another thread for it.
    asio::defer(strand_, Launch(shared_from_this(), std::move(body)));
  });
  if (!posted) {
    { auto unrun = std::move(body); }
    finish_with(TaskError{TaskError::Kind::Aborted, "aborted", nullptr});
  }
  return posted;
}

bool TaskCore::launch_here(asio::awaitable<void> body, const asio::any_io_executor& strand) {
  // Called from a task running on `strand`, so its context is alive.
  auto reg = Registry::of(asio::query(strand, asio::execution::context));
  reg->hold(this, [&] {
    reg_ = reg;
    strand_ = strand;
  });
  start(std::move(body));
  return true;
}

void TaskCore::abort() {
  abort_requested_.store(true, std::memory_order_release);
  if (!reg_) return;
  reg_->if_open_for(this, [&] {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
    });
  });
}

}  // namespace korvane::rt::detail
