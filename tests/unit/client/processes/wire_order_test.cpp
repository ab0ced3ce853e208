// What reaches the sidecar for one process, and what its waiter concludes:
// a signal queued behind a write the sidecar never answers still goes out,
// and a waiter that lagged behind the events takes an exit event that came
// while it asked the snapshot before calling the exit missed.
#include <fstream>

#include "client/processes/process_events.hpp"
#include "fixture.hpp"
#include "scripted_sidecar.hpp"
#include "support/block_on.hpp"

namespace korvane::client {
namespace {

using namespace std::chrono_literals;
using testing::run;

class ProcessWire : public testing::ClientTest {
 protected:
  // The kinds of the requests the sidecar received after the first start.
  std::vector<std::string> kinds_after_start() const {
    std::vector<std::string> out;
    std::ifstream in(log_path());
    bool started = false;
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("\"kind\":\"");
      if (at == std::string::npos) continue;
      at += 8;
      std::string kind = line.substr(at, line.find('"', at) - at);
      if (started && kind != "GetProcessSnapshot") out.push_back(kind);
      started = started || kind == "ExecuteRequest";
    }
    return out;
  }
};

TEST_F(ProcessWire, AKillBehindAnUnansweredWriteStillEndsTheProcess) {
  Korvane vm = create(config({{"KORVANE_DEV_SIDECAR_UNANSWERED", "WriteStdinRequest"}}));
  auto write = [](Korvane vm) -> boost::asio::awaitable<std::optional<std::uint32_t>> {
    auto pid = vm.spawn("sleep", {"30"}, {});
    if (!pid) co_return std::nullopt;
    EXPECT_TRUE(vm.write_process_stdin(*pid, StdinInput::text("never answered\n")));
    co_return *pid;
  };
  const auto pid = run(runtime_, write(vm));
  ASSERT_TRUE(pid);
  // The write has reached the sidecar, which keeps it unanswered.
  ASSERT_TRUE(korvane::testing::eventually([&] { return logged("WriteStdinRequest") == 1; }));
  auto kill = [](Korvane vm, std::uint32_t pid) -> boost::asio::awaitable<bool> {
    co_return vm.kill_process(pid).has_value();
  };
  ASSERT_TRUE(run(runtime_, kill(vm, *pid)));
  EXPECT_TRUE(korvane::testing::eventually([&] { return logged("KillProcess") == 1; }, 100ms));
  EXPECT_EQ(run(runtime_, vm.wait_process(*pid), 15s), 128 + 9);
  EXPECT_EQ(kinds_after_start(), (std::vector<std::string>{"WriteStdinRequest", "KillProcess"}));
  shutdown(vm);
}

// The waiter's receiver is made to lag, then the exit event (when there is
// one) comes on the wire just before the snapshot's answer.
TEST(ProcessEventsAfterALag, AnExitThatCameWithTheSnapshotKeepsItsCode) {
  struct Case {
    const char* name;
    std::vector<protocol::ProcessSnapshotEntry> snapshot;
    std::optional<std::int32_t> exit_event;
    std::optional<std::int32_t> code;
  };
  protocol::ProcessSnapshotEntry exited_without_code;
  exited_without_code.process_id = "p1";
  exited_without_code.status = protocol::ProcessSnapshotStatus::Exited;
  const std::vector<Case> cases = {
      {"gone from the snapshot", {}, 0, 0},
      {"exited without a code in the snapshot", {exited_without_code}, 3, 3},
      {"gone, and no exit event: missed", {}, std::nullopt, std::nullopt},
  };
  rt::Runtime runtime{2};
  const auto scope = protocol::vm_scope("c", "s", "v");
  const auto schema = protocol::wire::protocol_schema();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sidecar that reads and never answers: the test routes what it "sends".
    auto transport =
        transport::SidecarTransport::spawn_with({.program = "sh", .args = {"-c", "cat >/dev/null"}}, runtime.executor())
            .value();
    process::ProcessEvents events(transport, scope, "p1");
    for (std::size_t i = 0; i < transport::EVENT_CHANNEL_CAPACITY + 8; ++i)
      transport->handle_wire_frame(
          protocol::EventFrame{schema, scope, protocol::v1::ProcessOutputEvent{"other", {}, {}}});
    auto next = testing::start(runtime, [](process::ProcessEvents* e) -> boost::asio::awaitable<process::ProcessEvents::Next> {
      co_return co_await e->next();
    }(&events));
    // The snapshot is the connection's first request.
    ASSERT_TRUE(korvane::testing::eventually([&] { return transport->pending_count() == 1; }));
    if (c.exit_event)
      transport->handle_wire_frame(protocol::EventFrame{schema, scope, protocol::ProcessExitedEvent{"p1", *c.exit_event}});
    transport->handle_wire_frame(protocol::ResponseFrame{schema, 1, scope, protocol::ProcessSnapshotResponse{c.snapshot}});
    auto got = testing::get(next);
    const auto* exited = std::get_if<process::ProcessEvents::Exited>(&got);
    ASSERT_NE(exited, nullptr);
    EXPECT_EQ(exited->code, c.code);
  }
}

}  // namespace
}  // namespace korvane::client
