// The process operations of the client object against a dev sidecar that
// refuses to start processes: admission, pids and wire ids, a failed start
// reported on standard error with exit code 1, lookups by pid, the listing
// and the shutdown drain.
#include <mutex>
#include <thread>

#include "fixture.hpp"

namespace korvane::client {
namespace {

using namespace std::chrono_literals;
using testing::run;

class ProcessClient : public testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    vm_.emplace(create(config({{"KORVANE_DEV_SIDECAR_REJECT", "ExecuteRequest,GetProcessSnapshot"}})));
  }
  void TearDown() override {
    if (vm_) shutdown(*vm_);
    ClientTest::TearDown();
  }

  // spawn runs on the runtime, as the actions call it.
  std::expected<std::uint32_t, Failure> spawn(std::string command, SpawnOptions options = {}) {
    auto op = [](const Korvane& vm, std::string command,
                 SpawnOptions options) -> boost::asio::awaitable<std::expected<std::uint32_t, Failure>> {
      co_return vm.spawn(std::move(command), {"a"}, std::move(options));
    };
    return run(runtime_, op(*vm_, std::move(command), std::move(options)));
  }

  std::optional<Korvane> vm_;
};

TEST_F(ProcessClient, FailedStartIsExitOneWithTheErrorOnStderr) {
  std::mutex mutex;
  std::string err;
  SpawnOptions options;
  options.on_stderr = [&](std::span<const std::uint8_t> chunk) {
    std::lock_guard lock(mutex);
    err.append(chunk.begin(), chunk.end());
  };
  auto first = spawn("ls", std::move(options));
  auto second = spawn("ls");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 1000000u);
  EXPECT_EQ(*second, 1000001u);
  EXPECT_TRUE(vm_->lookup_process_id(*first)->starts_with("proc-1000000-"));
  EXPECT_EQ(vm_->lookup_process_id(*second)->size(), std::string("proc-1000001-").size() + 36);

  EXPECT_EQ(run(runtime_, vm_->wait_process(*first)), 1);
  const std::string expected = "kernel error [rejected]: dev sidecar rejects ExecuteRequest\n";
  korvane::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return err == expected;
  });
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(err, expected);
  }
  auto info = vm_->get_process(*first);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->running);
  EXPECT_EQ(info->exit_code, 1);
  EXPECT_EQ(info->command, "ls");
  EXPECT_GT(info->started_at, 1600000000000);
  EXPECT_EQ(vm_->list_processes().size(), 2u);

  // An exited process takes signals silently; unknown pids are refused.
  EXPECT_TRUE(vm_->kill_process(*first));
  EXPECT_EQ(vm_->write_process_stdin(5, StdinInput::text("x")).error().message(), "Process not found: 5");
  EXPECT_EQ(vm_->close_process_stdin(5).error(), ClientError(ClientError::ProcessNotFound{5}));
  EXPECT_EQ(vm_->on_process_stdout(5).error(), ClientError(ClientError::ProcessNotFound{5}));
  EXPECT_EQ(run(runtime_, vm_->wait_process(5)).error().message(), "Process not found: 5");
  EXPECT_EQ(logged("KillProcess"), 0);

  auto all = run(runtime_, vm_->all_processes());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "kernel error [rejected]: dev sidecar rejects GetProcessSnapshot");

  // Shutdown drains the table.
  ASSERT_TRUE(run(runtime_, vm_->shutdown()));
  EXPECT_EQ(run(runtime_, vm_->wait_process(*first)).error(), ClientError(ClientError::ProcessNotFound{*first}));
  EXPECT_TRUE(vm_->list_processes().empty());
}

TEST_F(ProcessClient, ExecFailuresAndItsOwnCounter) {
  auto empty = run(runtime_, vm_->exec("   ", {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "exec: command must not be empty");
  EXPECT_EQ(logged("ExecuteRequest"), 0);

  auto refused = run(runtime_, vm_->exec("echo hi", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "exec: Execute request failed: kernel error [rejected]: dev sidecar rejects ExecuteRequest");
  EXPECT_EQ(logged("ExecuteRequest"), 1);
  EXPECT_EQ(logged("CloseStdin"), 0);
  // A tracked spawn does not move exec's numbers.
  ASSERT_TRUE(spawn("true"));
  EXPECT_TRUE(vm_->next_process_id().starts_with("proc-2-"));
}

}  // namespace
}  // namespace korvane::client
