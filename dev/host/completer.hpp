// The host's own threads that answer deferred calls. Each answer is
// submitted here and given at once, on the calling thread (the plug-in sees
// its completion before the slot returns); with `random_deferral`, a seeded
// coin sends about half of them to one of these threads instead, to be given
// later (tests of the completion protocol want both).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace korvane::devhost {

class Completer {
 public:
  Completer(std::uint64_t seed, unsigned threads, bool random_deferral = true);
  ~Completer();  // runs what is queued, then joins
  Completer(const Completer&) = delete;
  Completer& operator=(const Completer&) = delete;

  // Runs `job` now on this thread or, with random deferral, at random later
  // on a host thread.
  void submit(std::function<void()> job);
  // Runs `job` on a host thread without waiting.
  void post(std::function<void()> job);
  // Waits until every job submitted so far has run.
  void drain();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  const bool random_deferral_;
  std::mutex rng_mu_;  // the coin's own: a caller does not wait behind the queue's lock
  std::mt19937_64 rng_;
  std::vector<std::thread> threads_;
};

}  // namespace korvane::devhost
