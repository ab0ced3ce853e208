#include "completer.hpp"

#include <algorithm>
#include <future>

namespace korvane::devhost {

Completer::Completer(std::uint64_t seed, unsigned threads) : rng_(seed) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { run(); });
}

Completer::~Completer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Completer::on_own_thread() const {
  const auto self = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

void Completer::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Completer::submit(std::function<void()> job) {
  bool wait = false;
  {
    std::lock_guard lock(mu_);
    wait = (rng_() & 1) != 0;
  }
  // A plug-in that resumes its waiter on our thread must not wait on itself.
  if (!wait || on_own_thread()) return post(std::move(job));
  std::promise<void> finished;
  auto done = finished.get_future();
  post([job = std::move(job), &finished] {
    job();
    finished.set_value();
  });
  done.wait();
}

void Completer::drain() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void Completer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace korvane::devhost
