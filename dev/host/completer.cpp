#include "completer.hpp"

#include <algorithm>

namespace korvane::devhost {

Completer::Completer(std::uint64_t seed, unsigned threads, bool random_deferral)
    : random_deferral_(random_deferral), rng_(seed) {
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

void Completer::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Completer::submit(std::function<void()> job) {
  if (!random_deferral_) return job();
  bool now = false;
  {
    std::lock_guard lock(rng_mu_);
    now = (rng_() & 1) != 0;
  }
  // An answer given before the slot returns is given on the caller's
  // thread: handing it to ours and blocking would only add two wake-ups.
  if (now) return job();
  post(std::move(job));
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
