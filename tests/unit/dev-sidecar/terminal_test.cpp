// Processes on pseudo-terminals in the dev sidecar: asked for by
// KORVANE_EXEC_TTY=1, sized by COLUMNS/LINES, resized by ResizePtyRequest
// (the shell sees SIGWINCH), all output on channel 0, the end of input typed
// as ^D, and SIGTERM ending an interactive shell.
#include <gtest/gtest.h>

#include "support/dev_sidecar_driver.hpp"

namespace korvane::devsidecar::testing {
namespace {

using namespace protocol;

// Gives each test its own sidecar and VM, because gtest builds a fresh fixture object per test.
// Tests start a shell with open(), type into it, and poll its collected output with shows().
class Terminals : public ::testing::Test {
 protected:
  // A shell on a terminal; its wire id.
  std::string open(TextMap env = {{"KORVANE_EXEC_TTY", "1"}}, std::string command = "sh") {
    const std::string id = sidecar.next_process_id();
    auto started = sidecar.request(ExecuteRequest{id, command, {}, {}, {}, std::move(env), {}, {}}, vm);
    // An EXPECT, because an ASSERT needs a function that returns void; after a failed start the id
    // still goes back to the caller.
    EXPECT_TRUE(std::holds_alternative<ProcessStartedResponse>(started)) << debug(started);
    return id;
  }
  void type(const std::string& id, std::string_view text) {
    auto answer = sidecar.request(WriteStdinRequest{id, Bytes(text.begin(), text.end())}, vm);
    EXPECT_TRUE(std::holds_alternative<StdinWrittenResponse>(answer));
  }
  // What the terminal has shown so far (events kept).
  std::string screen(const std::string& id, int channel = 0) const {
    std::string out;
    // Chunks are joined in event order before the search, so a text split over two output events
    // is still found.
    for (const auto& e : sidecar.events)
      if (auto* o = std::get_if<v1::ProcessOutputEvent>(&e.payload);
          o && o->process_id == id && static_cast<int>(o->channel) == channel)
        out.append(o->chunk.begin(), o->chunk.end());
    return out;
  }
  bool shows(const std::string& id, std::string_view text) {
    // The search covers everything shown since the shell started, so a text that appeared earlier
    // satisfies it at once.
    return sidecar.pump_until([&] { return screen(id).find(text) != std::string::npos; });
  }
  static std::string debug(const ResponsePayload& p) { return std::to_string(p.index()); }

  DevSidecar sidecar;
  // Initialised through sidecar, so it has to stay declared after it: members are built in
  // declaration order.
  OwnershipScope vm = sidecar.open_vm();
};

TEST_F(Terminals, SizedByTheEnvironmentResizedOnRequestAndTheExitCodeIsTheShells) {
  const auto id = open({{"KORVANE_EXEC_TTY", "1"}, {"COLUMNS", "100"}, {"LINES", "30"}});
  type(id, "trap 'echo winched' WINCH; tty; stty size; echo to-stderr >&2\n");
  EXPECT_TRUE(shows(id, "/dev/pts/")) << screen(id);
  // stty prints rows before columns, so COLUMNS=100 and LINES=30 read as "30 100".
  EXPECT_TRUE(shows(id, "30 100")) << screen(id);
  EXPECT_TRUE(shows(id, "to-stderr")) << screen(id);

  // The request takes columns first, then rows: 120, 40 here becomes "40 120" in stty's answer
  // below.
  auto resized = sidecar.request(ResizePtyRequest{id, 120, 40}, vm);
  ASSERT_TRUE(std::holds_alternative<PtyResizedResponse>(resized));
  EXPECT_EQ(std::get<PtyResizedResponse>(resized).cols, 120);
  EXPECT_TRUE(shows(id, "winched")) << screen(id);
  type(id, "stty size\n");
  EXPECT_TRUE(shows(id, "40 120")) << screen(id);

  type(id, "exit 3\n");
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.exited(id); }));
  EXPECT_EQ(screen(id, 1), "");  // the terminal is one stream
  EXPECT_EQ(sidecar.collect(id).code, 3);
}

TEST_F(Terminals, WithoutASizeTheTerminalIs80By24) {
  // COLUMNS is no number and LINES is absent, so both fall back: 80 columns and 24 rows, printed
  // by stty as "24 80".
  const auto id = open({{"KORVANE_EXEC_TTY", "1"}, {"COLUMNS", "wide"}});
  type(id, "stty size\n");
  EXPECT_TRUE(shows(id, "24 80")) << screen(id);
  sidecar.request(KillProcess{id, "SIGKILL"}, vm);
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.exited(id); }));
}

TEST_F(Terminals, ClosingStdinTypesTheEndOfInput) {
  const auto id = open();
  type(id, "echo ready\n");
  ASSERT_TRUE(shows(id, "ready"));
  EXPECT_TRUE(std::holds_alternative<StdinClosedResponse>(sidecar.request(CloseStdin{id}, vm)));
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.exited(id); }));
  // At the end of input a shell exits with the status of its last command, here the echo's 0.
  EXPECT_EQ(sidecar.collect(id).code, 0);
}

TEST_F(Terminals, SigtermEndsAnInteractiveShellAndItsForegroundJob) {
  const auto id = open();
  type(id, "sleep 1000\n");
  // The signal has to find sleep already started, or nothing would show that the foreground job
  // goes with the shell.
  ASSERT_TRUE(sidecar.pump_until([&] {
    auto snap = std::get<ProcessSnapshotResponse>(sidecar.request(GetProcessSnapshot{}, vm));
    for (auto& p : snap.processes)
      if (p.command == "sleep") return true;
    return false;
  }));
  EXPECT_TRUE(std::holds_alternative<ProcessKilledResponse>(sidecar.request(KillProcess{id, "SIGTERM"}, vm)));
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.exited(id); }));
  // The bound leaves open which signal ended the shell: by the 128 plus number convention SIGHUP
  // gives 129 and SIGTERM 143.
  EXPECT_GE(sidecar.collect(id).code, 128);
  // The terminal's hang-up reaches the job in the foreground too.
  EXPECT_TRUE(sidecar.pump_until([&] {
    // A sleep gone from the snapshot passes as well as one listed in another state than Running.
    auto snap = std::get<ProcessSnapshotResponse>(sidecar.request(GetProcessSnapshot{}, vm));
    for (auto& p : snap.processes)
      if (p.command == "sleep" && p.status == ProcessSnapshotStatus::Running) return false;
    return true;
  }));
}

TEST_F(Terminals, ResizingWhatIsNoTerminalIsRefused) {
  // Started without KORVANE_EXEC_TTY, so the process exists but has no terminal: ENOTTY, where an
  // id that names no process gets ESRCH.
  const std::string pipes = sidecar.next_process_id();
  ASSERT_TRUE(std::holds_alternative<ProcessStartedResponse>(
      sidecar.request(ExecuteRequest{pipes, "sleep", {}, {}, {"100"}, {}, {}, {}}, vm)));
  auto not_tty = sidecar.request(ResizePtyRequest{pipes, 10, 10}, vm);
  ASSERT_TRUE(std::holds_alternative<RejectedResponse>(not_tty));
  EXPECT_EQ(std::get<RejectedResponse>(not_tty).code, "ENOTTY");
  auto unknown = sidecar.request(ResizePtyRequest{"nobody", 10, 10}, vm);
  ASSERT_TRUE(std::holds_alternative<RejectedResponse>(unknown));
  EXPECT_EQ(std::get<RejectedResponse>(unknown).code, "ESRCH");
  sidecar.request(KillProcess{pipes, "SIGKILL"}, vm);
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.exited(pipes); }));
}

}  // namespace
}  // namespace korvane::devsidecar::testing
