#include "completer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace korvane::devhost {
namespace {

using namespace std::chrono_literals;

// Jobs posted back to back (queued behind a running one), from several
// threads at once, and after gaps (each taken by a thread that went to
// sleep): each runs exactly once and drain sees them all.
TEST(Completer, RunsEveryPostedJobOnce) {
  struct Case {
    const char* name;
    unsigned posters;
    int jobs_each;
    std::chrono::microseconds gap;
  };
  const Case cases[] = {
      {"back to back", 1, 2000, 0us},
      {"four posters", 4, 1000, 0us},
      {"with gaps", 2, 40, 100us},
      {"after a sleep", 1, 10, 1000us},
  };
  for (const auto& c : cases) {
    Completer completer(7, 2);
    std::vector<std::atomic<int>> ran(c.posters * static_cast<unsigned>(c.jobs_each));
    std::vector<std::thread> posters;
    for (unsigned p = 0; p < c.posters; ++p)
      posters.emplace_back([&, p] {
        for (int j = 0; j < c.jobs_each; ++j) {
          completer.post([&ran, k = p * static_cast<unsigned>(c.jobs_each) + static_cast<unsigned>(j)] { ++ran[k]; });
          if (c.gap.count() != 0) std::this_thread::sleep_for(c.gap);
        }
      });
    for (auto& t : posters) t.join();
    completer.drain();
    for (std::size_t k = 0; k < ran.size(); ++k) ASSERT_EQ(ran[k].load(), 1) << c.name << ", job " << k;
  }
}

TEST(Completer, StoppingRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    Completer completer(1, 1);
    completer.post([&] {
      std::this_thread::sleep_for(5ms);  // the rest queue up behind it
      ++ran;
    });
    for (int i = 0; i < 50; ++i) completer.post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 51);
}

// The seeded coin: some answers on the caller's thread before submit
// returns, the others later from a host thread.
TEST(Completer, SubmitAnswersBothInlineAndFromItsThreads) {
  Completer completer(42, 2);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> inline_runs{0}, deferred_runs{0};
  for (int i = 0; i < 64; ++i)
    completer.submit([&] { ++(std::this_thread::get_id() == caller ? inline_runs : deferred_runs); });
  completer.drain();
  EXPECT_GT(inline_runs.load(), 0);
  EXPECT_GT(deferred_runs.load(), 0);
  EXPECT_EQ(inline_runs.load() + deferred_runs.load(), 64);
}

// Without the coin (the host's default), every answer is given before submit returns.
TEST(Completer, WithoutRandomDeferralSubmitRunsOnTheCaller) {
  Completer completer(42, 2, false);
  const auto caller = std::this_thread::get_id();
  int inline_runs = 0;
  for (int i = 0; i < 64; ++i) {
    const int before = inline_runs;
    completer.submit([&] { inline_runs += std::this_thread::get_id() == caller; });
    EXPECT_EQ(inline_runs, before + 1);
  }
}

}  // namespace
}  // namespace korvane::devhost
