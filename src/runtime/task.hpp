// Tasks: coroutines running on the runtime, each on its own strand.
// `spawn` starts one and gives a handle; dropping the handle detaches the task
// (it keeps running). `abort` asks it to stop at its next suspension: the wait
// there throws operation_aborted and its destructors run. `join` waits for the
// end and gives the result, or TaskError (aborted, or the failure it threw).
//
//   auto task = rt::spawn(executor, serve(conn));
//   task.abort();
//   auto r = co_await task.join();      // r.error().kind == TaskError::Kind::Aborted
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvane::rt {

struct TaskError {
  enum class Kind { Aborted, Failed };
  Kind kind = Kind::Failed;
  std::string message;           // "aborted", or what the task threw
  std::exception_ptr exception;  // what the task threw, when it failed

  bool aborted() const { return kind == Kind::Aborted; }
};

template <class T>
using TaskResult = std::expected<T, TaskError>;

namespace detail {

class TaskCore : public std::enable_shared_from_this<TaskCore>, private ExecutorHolder {
 public:
  virtual ~TaskCore();

  void abort();
  bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  bool is_finished() const {
    std::lock_guard lock(mutex);
    return finished;
  }
  // Records an error end (mutex held); `store_error` puts it in the result.
  void finish_with(TaskError e);
  TaskError error_from(std::exception_ptr e) const;

  // Starts `body` on `ex` itself (same_strand) or on a new strand of it.
  // False when the context is gone: the body is destroyed unrun.
  bool launch(boost::asio::awaitable<void> body, const Executor& ex);
  bool launch_here(boost::asio::awaitable<void> body, const boost::asio::any_io_executor& strand);

  mutable std::mutex mutex;
  bool finished = false;  // guarded by mutex
  WaitList joiners;       // guarded by mutex

 protected:
  virtual void store_error(TaskError e) = 0;

 private:
  struct Launch;
  auto keep_alive();
  void start(boost::asio::awaitable<void> body);
  void drop_executors() override;

  std::atomic<bool> abort_requested_{false};
  boost::asio::cancellation_signal signal_;  // emitted on the strand only
  boost::asio::any_io_executor strand_;      // guarded by the registry's lock for this
  std::shared_ptr<Registry> reg_;            // set once held
};

template <class T>
class TaskState final : public TaskCore {
 public:
  void complete(TaskResult<T> r) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    result = std::move(r);
    finished = true;
    joiners.wake_all(wake);
  }
  std::optional<TaskResult<T>> result;  // guarded by mutex; empty once taken

 private:
  void store_error(TaskError e) override { result = std::unexpected(std::move(e)); }
};

// Ends the state as aborted when the frame is destroyed before it finished.
struct DropGuard {
  TaskCore* core;
  ~DropGuard() { core->finish_with(TaskError{TaskError::Kind::Aborted, "aborted", nullptr}); }
};

// The body moves into a local declared after the guard: parameters outlive
// the locals of a coroutine, so a body left in its parameter (aborted before
// it ran) would still hold its frame and arguments after joiners woke.
template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, boost::asio::awaitable<T> body_arg) {
  DropGuard guard{st.get()};
  auto body = std::move(body_arg);
  if (st->abort_requested()) co_return;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->complete({});
    } else {
      st->complete(co_await std::move(body));
    }
  } catch (...) {
    st->complete(std::unexpected(st->error_from(std::current_exception())));
  }
}

template <class T>
class JoinBranch {
 public:
  using value_type = TaskResult<T>;
  explicit JoinBranch(std::shared_ptr<TaskState<T>> st) : st_(std::move(st)) {}
  std::optional<value_type> poll(const WaiterPtr& w) {
    std::lock_guard lock(st_->mutex);
    if (!st_->finished) {
      reg_.ensure(st_, st_->mutex, st_->joiners, w);
      return std::nullopt;
    }
    if (!st_->result)
      return std::optional<value_type>(std::in_place, std::unexpect,
                                       TaskError{TaskError::Kind::Failed, "task result already taken", nullptr});
    std::optional<value_type> r(std::in_place, std::move(*st_->result));
    st_->result.reset();
    return r;
  }

 private:
  std::shared_ptr<TaskState<T>> st_;
  Registration reg_;
};

class FinishedBranch {
 public:
  using value_type = std::monostate;
  explicit FinishedBranch(std::shared_ptr<TaskCore> st) : st_(std::move(st)) {}
  std::optional<value_type> poll(const WaiterPtr& w) {
    std::lock_guard lock(st_->mutex);
    if (st_->finished) return value_type{};
    reg_.ensure(st_, st_->mutex, st_->joiners, w);
    return std::nullopt;
  }

 private:
  std::shared_ptr<TaskCore> st_;
  Registration reg_;
};

}  // namespace detail

template <class T = void>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }
  // Thread-safe; takes effect at the task's next suspension. No-op once finished.
  void abort() const {
    if (st_) st_->abort();
  }
  bool is_finished() const { return !st_ || st_->is_finished(); }
  // Forgets the task; it keeps running.
  void detach() { st_.reset(); }

  // Waits for the end and takes the result (once).
  boost::asio::awaitable<TaskResult<T>> join() { return wait(on_join()); }
  detail::JoinBranch<T> on_join() { return detail::JoinBranch<T>(st_); }
  // Ready when the task has ended; takes nothing.
  detail::FinishedBranch on_finished() const { return detail::FinishedBranch(st_); }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `body` on a new strand of `ex`. When the runtime has shut down the
// body is destroyed at once, unrun, and the task ends as aborted.
template <class T>
Task<T> spawn(const Executor& ex, boost::asio::awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<T>>();
  st->launch(detail::run_task<T>(st, std::move(body)), ex);
  return Task<T>(std::move(st));
}

namespace detail {
// Starts `body` on `strand` itself, serialised with the caller running there.
template <class T>
Task<T> spawn_here(const boost::asio::any_io_executor& strand, boost::asio::awaitable<T> body) {
  auto st = std::make_shared<TaskState<T>>();
  st->launch_here(run_task<T>(st, std::move(body)), strand);
  return Task<T>(std::move(st));
}
}  // namespace detail

}  // namespace korvane::rt
