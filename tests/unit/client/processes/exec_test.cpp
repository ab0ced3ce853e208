// Exec against the dev sidecar's sandbox: the reply of a plain run, a time
// limit that kills and still waits for the exit, the capture bound at and
// past 16 MiB, callbacks without capture, and the standard input written.
#include <cmath>
#include <limits>
#include <mutex>

#include "fixture.hpp"

namespace korvane::client {
namespace {

using namespace std::chrono_literals;
using testing::run;

class Exec : public testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    vm_.emplace(create(config()));
  }
  void TearDown() override {
    if (vm_) shutdown(*vm_);
    ClientTest::TearDown();
  }
  std::expected<ExecResult, Failure> exec(std::string line, ExecOptions options = {}) {
    return run(runtime_, vm_->exec(std::move(line), std::move(options)), 60s);
  }
  std::optional<Korvane> vm_;
};

TEST_F(Exec, RunsToTheExitWithItsOutput) {
  auto r = exec("echo hi");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_text, "hi\n");
  EXPECT_EQ(r->stderr_text, "");

  ExecOptions with_input;
  with_input.stdin_input = StdinInput::text("a\nb\n");
  r = exec("cat", std::move(with_input));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "a\nb\n");
}

TEST_F(Exec, ATimeLimitKillsAndTheRunEndsAtTheExit) {
  ExecOptions options;
  options.timeout_ms = 0;
  auto r = exec("sleep 30", std::move(options));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 128 + 9);
  EXPECT_EQ(logged("KillProcess"), 1);

  for (double none : {-1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    ExecOptions unlimited;
    unlimited.timeout_ms = none;
    EXPECT_EQ(exec("true", std::move(unlimited))->exit_code, 0);
  }
  EXPECT_EQ(logged("KillProcess"), 1);
}

TEST_F(Exec, CaptureIsBoundedAt16MiBForBothStreams) {
  auto at = exec("head -c 16777216 /dev/zero");
  ASSERT_TRUE(at) << at.error().message();
  EXPECT_EQ(at->stdout_text.size(), 16777216u);

  auto past = exec("head -c 8388608 /dev/zero; head -c 8388609 /dev/zero >&2");
  ASSERT_FALSE(past);
  const std::string text = past.error().message();
  EXPECT_TRUE(text.starts_with("sidecar error: exec stderr capture is ")) << text;
  EXPECT_TRUE(text.ends_with(" bytes, limit is 16777216")) << text;
  // The process was killed (its kill may still be on its way when the run ends).

  // Without capture nothing is bounded and the callbacks see every byte.
  std::mutex mutex;
  std::size_t seen = 0;
  ExecOptions streaming;
  streaming.capture_output = false;
  streaming.on_stdout = [&](std::span<const std::uint8_t> chunk) {
    std::lock_guard lock(mutex);
    seen += chunk.size();
  };
  auto streamed = exec("head -c 16777217 /dev/zero", std::move(streaming));
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->stdout_text, "");
  EXPECT_EQ(seen, 16777217u);
}

}  // namespace
}  // namespace korvane::client
