// The runtime: one pool of worker threads running tasks (see task.hpp).
// `Runtime` owns the threads; `Executor` is a cheap shared handle for spawning
// that stays safe to use after shutdown (tasks spawned then are destroyed at
// once, without running). `shutdown` stops and joins the threads and destroys
// every task still alive, so their destructors run. Worker threads keep
// SIGPIPE blocked: a write to a closed pipe fails with EPIPE instead.
//
//   rt::Runtime runtime;                       // the usable CPUs
//   auto task = rt::spawn(runtime.executor(), work());
#pragma once

#include "runtime/waiter.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>

namespace korvane::rt {

namespace detail {
struct RuntimeCore;
class Registry;
class TaskCore;
}  // namespace detail

class Executor {
 public:
  Executor() = default;
  // A context that someone else runs (tests): tasks go on strands of it.
  explicit Executor(boost::asio::io_context& ctx);

  // The runtime whose worker thread calls this, or an empty handle.
  static Executor current();

  explicit operator bool() const { return reg_ != nullptr; }
  // False once the runtime has shut down (spawning then drops the task).
  bool is_running() const;

  // Runs `post(executor)` with the context's io_context executor while the
  // context is alive; false when it is gone or the handle is empty.
  template <class F>
  bool with_executor(F&& post) const {
    return reg_ && reg_->if_open([&] { post(*base_); });
  }

 private:
  friend struct detail::RuntimeCore;
  friend class detail::TaskCore;
  Executor(boost::asio::io_context::executor_type base, std::shared_ptr<detail::Registry> reg)
      : base_(base), reg_(std::move(reg)) {}

  // A plain executor (strands of it stay small enough to be copied without a
  // shared heap block).
  std::optional<boost::asio::io_context::executor_type> base_;
  std::shared_ptr<detail::Registry> reg_;
};

class Runtime {
 public:
  // 0 threads: one per CPU the process may run on (usable_cpus).
  explicit Runtime(unsigned threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Executor executor() const;
  unsigned thread_count() const;

  // Stops and joins the workers, then destroys every task still alive. Idempotent.
  // Called from one of its own workers, it returns at once and finishes on a
  // thread of its own.
  void shutdown();

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace korvane::rt
