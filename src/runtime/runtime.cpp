#include "runtime/runtime.hpp"

#include "runtime/cpu_count.hpp"

#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvane::rt {
namespace detail {

namespace asio = boost::asio;

namespace {
thread_local const Executor* current_executor = nullptr;
}

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
  std::mutex mutex;
  std::optional<asio::io_context> ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  Executor handle;
  bool stopping = false;

  void start(unsigned n) {
    ctx.emplace(static_cast<int>(n));
    handle = Executor(ctx->get_executor(), Registry::of(*ctx));
    work.emplace(ctx->get_executor());
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        // A write to a closed pipe fails with EPIPE here instead of
        // signalling the process (and writers need not mask it per call).
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        current_executor = &handle;
        for (;;) {
          try {
            ctx->run();
            break;
          } catch (...) {
            // A handler that throws must not take the worker (or the host) down.
          }
        }
        current_executor = nullptr;
      });
    }
  }

  bool is_worker() const {
    auto self = std::this_thread::get_id();
    return std::any_of(threads.begin(), threads.end(), [&](const std::thread& t) { return t.get_id() == self; });
  }

  // Joins the workers, then destroys the context and with it every task.
  // The registry closes first, while every service still runs: a wake-up
  // from another thread (an engine completion) is then either done or
  // refused before any strand shuts down under it.
  void finish() {
    for (auto& t : threads) t.join();
    handle.reg_->close();
    ctx.reset();
  }
};

}  // namespace detail

Executor::Executor(boost::asio::io_context& ctx)
    : base_(ctx.get_executor()), reg_(detail::Registry::of(ctx)) {}

Executor Executor::current() {
  return detail::current_executor ? *detail::current_executor : Executor();
}

bool Executor::is_running() const { return reg_ && !reg_->closed(); }

Runtime::Runtime(unsigned threads) : core_(std::make_shared<detail::RuntimeCore>()) {
  if (threads == 0) threads = usable_cpus();
  core_->start(threads);
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return core_->handle; }

unsigned Runtime::thread_count() const { return static_cast<unsigned>(core_->threads.size()); }

void Runtime::shutdown() {
  std::shared_ptr<detail::RuntimeCore> core = core_;
  {
    std::lock_guard lock(core->mutex);
    if (core->stopping) return;
    core->stopping = true;
  }
  core->work.reset();
  core->ctx->stop();
  if (core->is_worker()) {
    std::thread([core] { core->finish(); }).detach();
    return;
  }
  core->finish();
}

}  // namespace korvane::rt
