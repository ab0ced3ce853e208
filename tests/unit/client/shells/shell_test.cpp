// Interactive shells of the client object on a real dev sidecar: ids and
// their numbering, the terminal's output, resizes, exits and the exited-shell
// log, close, unknown ids, refused starts, the order of one shell's requests
// and a shell that floods its output.
#include <fstream>

#include "client/processes/shells.hpp"
#include "fixture.hpp"
#include "support/block_on.hpp"

namespace korvane::client {
namespace {

using namespace std::chrono_literals;
using testing::run;

Chunk bytes(std::string_view s) { return Chunk(s.begin(), s.end()); }

// Reads the stream into `screen` until it holds `needle`; false when the
// stream ends first.
boost::asio::awaitable<bool> read_until(ByteStream* stream, std::string* screen, std::string needle) {
  while (screen->find(needle) == std::string::npos) {
    auto chunk = co_await stream->next_chunk();
    if (!chunk) co_return false;
    screen->append(chunk->begin(), chunk->end());
  }
  co_return true;
}

class Shells : public testing::ClientTest {
 protected:
  void open_vm(const testing::Env& env = {}) { vm_.emplace(create(config(env))); }
  void TearDown() override {
    if (vm_) shutdown(*vm_);
    ClientTest::TearDown();
  }

  // Runs `f` on the runtime, where the client's operations start their tasks.
  template <class F>
  auto now(F f) {
    using R = decltype(f());
    return run(runtime_, [](F f) -> boost::asio::awaitable<R> { co_return f(); }(std::move(f)));
  }
  std::string open(OpenShellOptions options = {}) {
    return now([&] { return vm_->open_shell(std::move(options)); });
  }
  ByteStream data(const std::string& id) {
    auto stream = now([&] { return vm_->on_shell_data(id); });
    EXPECT_TRUE(stream);
    return std::move(*stream);
  }
  std::expected<void, ClientError> type(const std::string& id, std::string_view text) {
    return run(runtime_, vm_->write_shell_awaited(id, bytes(text)));
  }
  bool shows(ByteStream& stream, std::string& screen, std::string needle) {
    return run(runtime_, read_until(&stream, &screen, std::move(needle)), 20s);
  }
  std::expected<std::int32_t, ClientError> wait(const std::string& id, std::chrono::seconds limit = 20s) {
    return run(runtime_, vm_->wait_shell(id), limit);
  }
  // The kinds of the requests the sidecar received, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("\"kind\":\"");
      if (at == std::string::npos) continue;
      at += 8;
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }

  std::optional<Korvane> vm_;
};

TEST_F(Shells, ATerminalShellRunsResizesAndItsExitIsKept) {
  open_vm();
  OpenShellOptions options;
  options.cols = 100;
  options.rows = 30;
  const auto id = open(std::move(options));
  EXPECT_EQ(id, "shell-1");
  auto stream = data(id);
  std::string screen;
  ASSERT_TRUE(type(id, "echo hi; stty size; echo $KORVANE_EXEC_TTY-$COLUMNS-$LINES\n"));
  EXPECT_TRUE(shows(stream, screen, "hi\r\n")) << screen;
  EXPECT_TRUE(shows(stream, screen, "30 100")) << screen;
  EXPECT_TRUE(shows(stream, screen, "1-100-30")) << screen;

  ASSERT_TRUE(now([&] { return vm_->resize_shell(id, 120, 40); }));
  ASSERT_TRUE(type(id, "stty size\n"));
  EXPECT_TRUE(shows(stream, screen, "40 120")) << screen;

  ASSERT_TRUE(type(id, "exit 3\n"));
  EXPECT_EQ(wait(id), 3);
  // Gone from the table, still in the log.
  EXPECT_EQ(wait(id), 3);
  EXPECT_FALSE(run(runtime_, read_until(&stream, &screen, "never printed")));
  EXPECT_EQ(now([&] { return vm_->on_shell_data(id); }).error(), ClientError(ClientError::ShellNotFound{id}));
  // A write to the exited shell is answered.
  EXPECT_EQ(type(id, "x").error().message(), "shell not found: shell-1");
}

TEST_F(Shells, ShellsAndTerminalsShareOneNumbering) {
  open_vm();
  EXPECT_EQ(open(), "shell-1");
  EXPECT_EQ(shell::next_shell_id(vm_->process_state()), (std::pair<std::uint64_t, std::string>{2, "shell-2"}));
  EXPECT_EQ(open(), "shell-3");
  for (auto id : {"shell-1", "shell-3"}) ASSERT_TRUE(now([&] { return vm_->close_shell(id); }));
}

TEST_F(Shells, UnknownIdsAreNotFound) {
  open_vm();
  const std::string id = "shell-9";
  const ClientError missing = ClientError::ShellNotFound{id};
  EXPECT_EQ(now([&] { return vm_->write_shell(id, bytes("x")); }).error(), missing);
  EXPECT_EQ(now([&] { return vm_->resize_shell(id, 1, 1); }).error(), missing);
  EXPECT_EQ(now([&] { return vm_->close_shell(id); }).error(), missing);
  EXPECT_EQ(now([&] { return vm_->acp_kill_terminal_shell(id); }).error(), missing);
  EXPECT_EQ(now([&] { return vm_->on_shell_stderr(id); }).error(), missing);
  EXPECT_EQ(now([&] { return vm_->shell_wire_handle(id); }).error(), missing);
  EXPECT_EQ(type(id, "x").error(), missing);
  EXPECT_EQ(wait(id).error().message(), "shell not found: shell-9");
}

TEST_F(Shells, AClosedShellIsNotFoundUntilItsExitIsRecorded) {
  open_vm();
  const auto id = open();
  ASSERT_TRUE(type(id, "echo up\n"));
  ASSERT_TRUE(now([&] { return vm_->close_shell(id); }));
  // The close does not wait for the exit, which may be recorded already.
  if (auto early = wait(id); !early) {
    EXPECT_EQ(early.error(), ClientError(ClientError::ShellNotFound{id}));
  } else {
    EXPECT_GE(*early, 128);
  }
  EXPECT_EQ(now([&] { return vm_->close_shell(id); }).error(), ClientError(ClientError::ShellNotFound{id}));
  // SIGTERM hangs the terminal up; the exit lands in the log.
  std::expected<std::int32_t, ClientError> code = std::unexpected(ClientError::ShellNotFound{id});
  korvane::testing::eventually([&] { return (code = wait(id)).has_value(); });
  ASSERT_TRUE(code);
  EXPECT_GE(*code, 128);
}

TEST_F(Shells, ARefusedStartEndsWaitsAndWritesWithAnError) {
  open_vm({{"KORVANE_DEV_SIDECAR_REJECT", "ExecuteRequest"}});
  // Opened and written at once: the write is queued behind the start and
  // answered with its refusal, or (when the start task ran first and removed
  // the refused shell) finds no shell. Either way it fails, and never hangs.
  auto open_and_write = [](Korvane vm) -> boost::asio::awaitable<std::pair<std::string, std::expected<void, ClientError>>> {
    auto id = vm.open_shell({});
    auto line = bytes("echo hi\n");
    auto written = co_await vm.write_shell_awaited(id, std::move(line));
    co_return std::pair{id, written};
  };
  auto [id, written] = run(runtime_, open_and_write(*vm_));
  ASSERT_FALSE(written);
  const auto why = written.error().message();
  EXPECT_TRUE(why == "kernel error [rejected]: dev sidecar rejects ExecuteRequest" ||
              written.error() == ClientError(ClientError::ShellNotFound{id}))
      << why;
  EXPECT_EQ(wait(id).error(), ClientError(ClientError::ShellNotFound{id}));
  EXPECT_EQ(now([&] { return vm_->write_shell(id, bytes("x")); }).error(), ClientError(ClientError::ShellNotFound{id}));
}

TEST_F(Shells, OneShellsRequestsReachTheSidecarInTheOrderMade) {
  // Answers come back after random delays; the order must not depend on them.
  open_vm({{"KORVANE_DEV_SIDECAR_DELAY_MS", "0-25"}});
  const auto id = open();
  auto stream = data(id);
  now([&] {
    EXPECT_TRUE(vm_->write_shell(id, bytes("echo fi''rst\n")));
    EXPECT_TRUE(vm_->resize_shell(id, 50, 10));
    EXPECT_TRUE(vm_->write_shell(id, bytes("stty size\n")));
    EXPECT_TRUE(vm_->write_shell(id, bytes("echo la''st\n")));
    return 0;
  });
  // The terminal echoes typed-ahead lines as they arrive, before the shell
  // runs them; the quotes keep each echo from reading as its command's output.
  std::string screen;
  EXPECT_TRUE(shows(stream, screen, "last\r\n")) << screen;
  EXPECT_LT(screen.find("first\r\n"), screen.find("10 50"));
  EXPECT_LT(screen.find("10 50"), screen.find("last\r\n"));
  ASSERT_TRUE(now([&] { return vm_->close_shell(id); }));
  korvane::testing::eventually([&] { return wait(id).has_value(); });

  auto all = kinds();
  auto start = std::find(all.begin(), all.end(), "ExecuteRequest");
  ASSERT_NE(start, all.end());
  std::vector<std::string> after(start + 1, all.end());
  std::erase(after, "GetProcessSnapshot");
  EXPECT_EQ(after, (std::vector<std::string>{"WriteStdinRequest", "ResizePtyRequest", "WriteStdinRequest",
                                             "WriteStdinRequest", "KillProcess"}));
}

TEST_F(Shells, ACloseBehindAnUnansweredWriteStillEndsTheShell) {
  open_vm({{"KORVANE_DEV_SIDECAR_UNANSWERED", "WriteStdinRequest"}});
  const auto id = open();
  ASSERT_TRUE(now([&] { return vm_->write_shell(id, bytes("echo never answered\n")); }));
  // The write has reached the sidecar, which keeps it unanswered.
  ASSERT_TRUE(korvane::testing::eventually([&] { return logged("WriteStdinRequest") == 1; }));
  ASSERT_TRUE(now([&] { return vm_->close_shell(id); }));
  EXPECT_TRUE(korvane::testing::eventually([&] { return logged("KillProcess") == 1; }, 100ms));
  // SIGTERM hangs the terminal up; the exit lands in the log.
  std::expected<std::int32_t, ClientError> code = std::unexpected(ClientError::ShellNotFound{id});
  EXPECT_TRUE(korvane::testing::eventually([&] { return (code = wait(id)).has_value(); }));
  EXPECT_GE(code.value_or(0), 128);
  auto all = kinds();
  auto write = std::find(all.begin(), all.end(), "WriteStdinRequest");
  EXPECT_NE(std::find(write, all.end(), "KillProcess"), all.end());
}

TEST_F(Shells, AFloodingShellLagsItsSlowReaderAndStaysResponsive) {
  open_vm();
  const auto id = open();
  auto idle = data(id);  // read only once the flood is over
  auto live = data(id);
  ASSERT_TRUE(type(id, "yes flood | head -c 20000000; echo done-flooding\n"));
  std::string screen;
  ASSERT_TRUE(run(runtime_, read_until(&live, &screen, "done-flooding"), 120s));
  // The idle reader holds no more than the channel's capacity: what it
  // missed was skipped, not kept.
  std::size_t chunks = 0;
  auto drain = [](ByteStream* s, std::size_t* n) -> boost::asio::awaitable<bool> {
    std::string seen;
    while (seen.find("done-flooding") == std::string::npos) {
      auto chunk = co_await s->next_chunk();
      if (!chunk) co_return false;
      ++*n;
      // The marker may straddle two chunks.
      seen = seen.substr(seen.size() > 16 ? seen.size() - 16 : 0) + std::string(chunk->begin(), chunk->end());
    }
    co_return true;
  };
  EXPECT_TRUE(run(runtime_, drain(&idle, &chunks)));
  EXPECT_LE(chunks, SHELL_OUTPUT_CAPACITY);
  ASSERT_TRUE(type(id, "exit 7\n"));
  EXPECT_EQ(wait(id), 7);
}

TEST(ExitedShellLog, KeepsTheLast2048ExitsNewestFirst) {
  ExitedShells log;
  log.record("shell-1", 1);
  log.record("shell-1", 5);  // a later record of the same id wins
  EXPECT_EQ(log.find("shell-1"), 5);
  for (int i = 2; i <= 2048; ++i) log.record("shell-" + std::to_string(i), i);
  EXPECT_EQ(log.find("shell-1"), 5);  // 2049 records: the oldest went
  log.record("shell-2049", 0);
  EXPECT_EQ(log.find("shell-1"), std::nullopt);
  EXPECT_EQ(log.find("shell-2"), 2);
  EXPECT_EQ(log.find("shell-2049"), 0);
}

}  // namespace
}  // namespace korvane::client
