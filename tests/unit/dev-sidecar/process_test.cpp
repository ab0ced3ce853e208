// Guest processes of the dev sidecar, driven over its protocol: each runs in
// the VM's sandbox, its output comes as events in order, then its exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/dev_sidecar_driver.hpp"
#include "support/loopback_server.hpp"
#include "util/base64.hpp"

namespace korvane::devsidecar::testing {
namespace {

using namespace protocol;

// Each test gets a sidecar child and VM of its own, so process ids and files never carry over
// between tests. `vm` is initialised by a call on `sidecar`, so `sidecar` must stay declared
// first.
class Processes : public ::testing::Test {
 protected:
  DevSidecar sidecar;
  OwnershipScope vm = sidecar.open_vm();
};

TEST_F(Processes, EchoPrintsAndExitsZero) {
  auto run = sidecar.exec(vm, "echo", {"hi"});
  EXPECT_EQ(run.out, "hi\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.code, 0);
}

TEST_F(Processes, ExitCodesAreTheProcessOwnAndSignalsAre128PlusN) {
  // An empty `err_has` puts no condition on stderr, since finding "" in any string gives 0 and not
  // npos. Only the 127 case checks the text as well.
  struct Case {
    const char* line;
    int code;
    const char* err_has;
  } cases[] = {
      {"exit 3", 3, ""},
      {"kill -TERM $$", 128 + 15, ""},
      {"kill -KILL $$", 128 + 9, ""},
      {"no-such-command-here", 127, "not found"},
  };
  for (const auto& c : cases) {
    auto run = sidecar.exec(vm, "sh", {"-c", c.line});
    EXPECT_EQ(run.code, c.code) << c.line;
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << c.line << ": " << run.err;
  }
  // Run directly, not through sh: the same convention.
  auto missing = sidecar.exec(vm, "no-such-program");
  EXPECT_EQ(missing.code, 127);
  EXPECT_NE(missing.err.find("no-such-program"), std::string::npos);
}

TEST_F(Processes, EnvironmentAndWorkingDirectory) {
  auto defaults = sidecar.exec(vm, "sh", {"-c", "pwd; echo $PATH"});
  // Cuts the output at its first newline, which leaves what `pwd` printed:
  // "/workspace\n/usr/bin..." gives "/workspace". The PATH line is checked apart, and only for
  // containing /usr/bin.
  EXPECT_EQ(defaults.out.substr(0, defaults.out.find('\n')), "/workspace");
  EXPECT_NE(defaults.out.find("/usr/bin"), std::string::npos);
  auto given = sidecar.exec(vm, "sh", {"-c", "pwd; echo \"$GREETING\""}, {{"GREETING", "hello there"}}, "/tmp");
  EXPECT_EQ(given.out, "/tmp\nhello there\n");
  EXPECT_EQ(given.code, 0);
}

TEST_F(Processes, AMissingWorkingDirectoryIsRejected) {
  // The refusal is the answer to the request itself. No process starts, so there is no exit event
  // to wait for.
  auto answer = sidecar.request(ExecuteRequest{"p-cwd", "pwd", {}, {}, {}, {}, "/no/such/dir", {}}, vm);
  auto* rejected = std::get_if<RejectedResponse>(&answer);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->code, "ENOENT");
}

TEST_F(Processes, StdinArrivesInOrderAndClosingEndsIt) {
  const std::string id = sidecar.next_process_id();
  auto started = sidecar.request(ExecuteRequest{id, "cat", {}, {}, {}, {}, {}, {}}, vm);
  ASSERT_TRUE(std::holds_alternative<ProcessStartedResponse>(started));
  std::string sent;
  // Chunk i is its "line i" followed by i * 97 x's, so sizes grow from 7 bytes to 19312 and come
  // to 1931990 in all. The differing numbers and lengths make a lost, doubled or swapped chunk
  // show up in the comparison below.
  for (int i = 0; i < 200; ++i) {
    std::string chunk = "line " + std::to_string(i) + "\n";
    chunk.append(static_cast<std::size_t>(i) * 97, 'x');  // some chunks larger than a pipe's buffer together
    sent += chunk;
    // `send` does not wait for an answer, so writes pile up while `cat` is already echoing. A
    // sidecar that wrote all input before reading any output would stall here once the pipes both
    // ways were full.
    sidecar.send(WriteStdinRequest{id, Bytes(chunk.begin(), chunk.end())}, vm);
  }
  // The close follows the last write on the same connection and must take effect after it. If it
  // overtook queued chunks, `cat` would see its end early and the output would be short.
  auto closed = sidecar.request(CloseStdin{id}, vm);
  EXPECT_TRUE(std::holds_alternative<StdinClosedResponse>(closed));
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.exited(id); }));
  auto run = sidecar.collect(id);
  // Sizes are compared first so that a failure gives two readable numbers. The full comparison
  // uses EXPECT_TRUE, which keeps nearly 2 MB of text out of the message.
  EXPECT_EQ(run.out.size(), sent.size());
  EXPECT_TRUE(run.out == sent);
  EXPECT_EQ(run.code, 0);
}

TEST_F(Processes, KillBySignalName) {
  const std::string id = sidecar.next_process_id();
  ASSERT_TRUE(std::holds_alternative<ProcessStartedResponse>(
      sidecar.request(ExecuteRequest{id, "sleep", {}, {}, {"100"}, {}, {}, {}}, vm)));
  // A signal name that is not known is refused and leaves the process running, which the
  // successful SIGTERM below depends on.
  auto bad = sidecar.request(KillProcess{id, "SIGNOPE"}, vm);
  ASSERT_TRUE(std::holds_alternative<RejectedResponse>(bad));
  EXPECT_EQ(std::get<RejectedResponse>(bad).code, "EINVAL");
  EXPECT_TRUE(std::holds_alternative<ProcessKilledResponse>(sidecar.request(KillProcess{id, "SIGTERM"}, vm)));
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.exited(id); }));
  EXPECT_EQ(sidecar.collect(id).code, 128 + 15);
  // The exit has already been seen at this point, so the id no longer names a running process and
  // the kill answers ESRCH.
  auto gone = sidecar.request(KillProcess{id, "SIGKILL"}, vm);
  ASSERT_TRUE(std::holds_alternative<RejectedResponse>(gone));
  EXPECT_EQ(std::get<RejectedResponse>(gone).code, "ESRCH");
}

TEST_F(Processes, OutputComesInOrderPerStreamBeforeTheExit) {
  // The two streams are compared separately. How their lines interleave is not checked, because
  // order holds only within each stream.
  auto run = sidecar.exec(vm, "sh", {"-c", "for i in $(seq 1 2000); do echo out$i; echo err$i >&2; done"});
  std::string out, err;
  for (int i = 1; i <= 2000; ++i) {
    out += "out" + std::to_string(i) + "\n";
    err += "err" + std::to_string(i) + "\n";
  }
  EXPECT_TRUE(run.out == out);
  EXPECT_TRUE(run.err == err);
  EXPECT_EQ(run.code, 0);
}

TEST_F(Processes, SnapshotShowsTheSandboxOwnPids) {
  const std::string id = sidecar.next_process_id();
  // `wait` keeps the shell alive as the parent of a background `sleep`, so the snapshot has a
  // parent and a child to relate.
  auto started = sidecar.request(ExecuteRequest{id, "sh", {}, {}, {"-c", "sleep 100 & wait"}, {}, "/tmp", {}}, vm);
  ASSERT_TRUE(std::holds_alternative<ProcessStartedResponse>(started));
  // A missing pid becomes 0 and fails the next check. Pid 1 is excluded too: it is the parent the
  // shell is expected to have below.
  const auto pid = std::get<ProcessStartedResponse>(started).pid.value_or(0);
  EXPECT_GT(pid, 1u);
  EXPECT_LT(pid, 100u);  // a pid of the sandbox's own namespace, not this machine's

  // Declared outside the lambda because `shell` and `sleeper` later point into its entries.
  // Assigning to it again after they are set would leave them dangling.
  ProcessSnapshotResponse snapshot;
  // Until the shell's child has become `sleep` (a fork of the shell is still "sh").
  ASSERT_TRUE(sidecar.pump_until([&] {
    snapshot = std::get<ProcessSnapshotResponse>(sidecar.request(GetProcessSnapshot{}, vm));
    return std::ranges::any_of(snapshot.processes, [](const auto& e) { return e.command == "sleep"; });
  }));
  const ProcessSnapshotEntry* shell = nullptr;
  const ProcessSnapshotEntry* sleeper = nullptr;
  for (const auto& e : snapshot.processes) {
    if (e.pid == pid) shell = &e;
    if (e.command == "sleep") sleeper = &e;
  }
  ASSERT_NE(shell, nullptr);
  ASSERT_NE(sleeper, nullptr);
  EXPECT_EQ(shell->process_id, id);
  EXPECT_EQ(shell->command, "sh");
  EXPECT_EQ(shell->args, (std::vector<std::string>{"-c", "sleep 100 & wait"}));
  EXPECT_EQ(shell->cwd, "/tmp");
  EXPECT_EQ(shell->ppid, 1u);
  EXPECT_EQ(shell->sid, pid);  // each process leads a session of its own
  EXPECT_EQ(shell->status, ProcessSnapshotStatus::Running);
  EXPECT_EQ(sleeper->ppid, pid);
  // A shell without job control leaves background children in its own process group. That shared
  // group is what lets one kill reach both processes.
  EXPECT_EQ(sleeper->pgid, pid);
  EXPECT_EQ(sleeper->args, std::vector<std::string>{"100"});

  // A kill reaches the whole group: the shell's child goes too.
  sidecar.request(KillProcess{id, "SIGKILL"}, vm);
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.exited(id); }));
  // The exit event speaks for the shell alone, so the child's end is awaited separately, until the
  // VM lists no process.
  ASSERT_TRUE(sidecar.pump_until([&] {
    return std::get<ProcessSnapshotResponse>(sidecar.request(GetProcessSnapshot{}, vm)).processes.empty();
  }));
}

TEST_F(Processes, TheSandboxHasNoNetworkOfThisMachineAndNoPathOutside) {
  // `tail -n +3` skips the two header lines of /proc/net/dev, and `cut` and `tr` reduce each
  // remaining line to the interface name. A visible /work or /root would add "leaked" and break
  // the exact match.
  auto run = sidecar.exec(vm, "sh", {"-c", "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '; test -e /work && echo leaked; test -e /root && echo leaked; true"});
  EXPECT_EQ(run.out, "lo\n");
}

// As the file actions, a process changes nothing at or below /etc/korvane
// of a root of the VM's own; next to it, it writes.
TEST_F(Processes, EtcKorvaneIsReadOnlyInADirectoryRoot) {
  // A line is printed only for a change that succeeds, so a bare "ok" means all four were refused.
  // /etc/korvanes merely begins with the protected name: a rule matching by plain string prefix
  // would wrongly refuse it.
  auto run = sidecar.exec(vm, "sh", {"-c", "for change in 'echo x > /etc/korvane/f' 'mkdir /etc/korvane/d' "
                                           "'rm -r /etc/korvane' 'mv /etc/korvane /k'; do "
                                           "sh -c \"$change\" 2>/dev/null && echo \"allowed: $change\"; done; "
                                           "echo ok > /etc/korvanes && cat /etc/korvanes"});
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

TEST_F(Processes, FetchReachesAServerInTheVmNetwork) {
  // Port 8000 of the VM's own network: nothing of this machine's.
  const std::string id = sidecar.next_process_id();
  auto started = sidecar.request(
      ExecuteRequest{id, "python3", {}, {}, {"-m", "http.server", "8000", "--bind", "127.0.0.1"}, {}, "/tmp", {}}, vm);
  ASSERT_TRUE(std::holds_alternative<ProcessStartedResponse>(started));
  // `exec` returns after the command has ended, so the page exists before the first fetch. A 404
  // therefore cannot come from a race with this write.
  sidecar.exec(vm, "sh", {"-c", "echo guest page > /tmp/page.txt"});
  std::string json;
  // The server may not be listening yet. A rejected fetch leaves `json` empty and is tried again,
  // while the first real response ends the loop, whatever its status.
  ASSERT_TRUE(sidecar.pump_until([&] {
    auto answer = sidecar.request(VmFetchRequest{8000, "GET", "/page.txt", "{}", {}}, vm);
    if (auto* r = std::get_if<VmFetchResponse>(&answer)) json = r->response_json;
    return !json.empty();
  }));
  auto response = Json::parse(json);
  EXPECT_EQ(response["status"], 200);
  EXPECT_EQ(util::base64_decode(response["body"].get<std::string>()),
            std::optional(std::vector<std::uint8_t>{'g', 'u', 'e', 's', 't', ' ', 'p', 'a', 'g', 'e', '\n'}));
  sidecar.request(KillProcess{id, "SIGKILL"}, vm);
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.exited(id); }));
}

// A server of this machine is out of a guest's reach, unless the VM's
// configuration exempts its port.
TEST(Fetch, ReachesThisMachineOnlyOnAnExemptPort) {
  korvane::testing::LoopbackServer host_only(
      [](const korvane::testing::SeenRequest&) { return korvane::testing::LoopbackServer::response("200 OK", {}, "host"); });
  const auto port = host_only.port();
  // Three configurations against one server: no exemption, an exemption for the neighbouring port,
  // and one for the port itself. The middle case shows that an exemption opens that one port and
  // not the whole machine. The last answer is the status and the body as the sidecar encodes it.
  const struct {
    std::vector<std::uint16_t> exempt;
    std::string answer;
  } cases[] = {
      {{}, "ECONNREFUSED: no server listens on guest port " + std::to_string(port)},
      {{static_cast<std::uint16_t>(port + 1)}, "ECONNREFUSED: no server listens on guest port " + std::to_string(port)},
      {{port}, "200 aG9zdA=="},
  };
  for (const auto& c : cases) {
    DevSidecar sidecar;
    const auto vm = sidecar.open_vm(false, false, {{"loopbackExemptPorts", c.exempt}});
    const auto answer = sidecar.request(VmFetchRequest{port, "GET", "/", "{}", {}}, vm);
    // Stays as it is when the answer is neither a rejection nor a fetch response, so an unexpected
    // type fails the comparison with a readable text.
    std::string got = "another reply";
    if (const auto* r = std::get_if<RejectedResponse>(&answer)) got = r->code + ": " + r->message;
    if (const auto* r = std::get_if<VmFetchResponse>(&answer)) {
      const auto j = Json::parse(r->response_json);
      got = std::to_string(j["status"].get<int>()) + " " + j["body"].get<std::string>();
    }
    EXPECT_EQ(got, c.answer);
  }
}

TEST_F(Processes, ProvidedCommandsAreThoseOnThePath) {
  auto answer = sidecar.request(GetProvidedCommands{}, vm);
  auto& packages = std::get<ProvidedCommandsResponse>(answer).packages;
  ASSERT_EQ(packages.size(), 1u);
  auto& commands = packages[0].commands;
  // Binary search is valid only on a sorted range, so this relies on the sidecar listing its
  // commands in order.
  for (const char* c : {"sh", "cat", "python3"})
    EXPECT_TRUE(std::binary_search(commands.begin(), commands.end(), std::string(c))) << c;
}

TEST_F(Processes, DisposingTheVmEndsItsProcesses) {
  const std::string id = sidecar.next_process_id();
  ASSERT_TRUE(std::holds_alternative<ProcessStartedResponse>(
      sidecar.request(ExecuteRequest{id, "sleep", {}, {}, {"100"}, {}, {}, {}}, vm)));
  auto disposed = sidecar.request(DisposeVmRequest{}, vm);
  EXPECT_TRUE(std::holds_alternative<VmDisposedResponse>(disposed));
  // Checked without pumping further frames: the exit event must have come before the disposal's
  // answer, as `request` keeps the events it meets while waiting. The code expected next is 137,
  // that of a SIGKILL.
  EXPECT_TRUE(sidecar.exited(id));
  EXPECT_EQ(sidecar.collect(id).code, 128 + 9);
}

}  // namespace
}  // namespace korvane::devsidecar::testing

namespace korvane::devsidecar::testing {
namespace {

// Every process of this sandbox's init: the host pids whose parent chain
// reaches `bwrap`, read from this machine's /proc.
std::vector<pid_t> descendants(pid_t root) {
  // Maps each pid to its parent's. The entries are read one after another while processes come and
  // go, so a chain may have gaps.
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    // A process that ends between the listing and this read gives an empty string, which the
    // search for ')' then skips.
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself hold spaces or ')', so only the last
    // ')' surely ends it. For "42 (a) b) S 7" the rest is "S 7", which gives parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out;
  for (auto [pid, ppid] : parent) {
    // Climbs from the parent, so `root` itself is not in the result. With root 50, 60 under 50 and
    // 70 under 60, pid 70 climbs 60, then 50, and is kept. A missing link gives 0 and ends the
    // climb, and `contains` keeps `[]` from inserting into the map being iterated.
    for (pid_t at = ppid; at > 1; at = parent.contains(at) ? parent[at] : 0)
      if (at == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// /proc/mounts shows the mount namespace of the reader, here the test process. An empty string
// means no mount line there contains the word.
std::string mounts_named(const std::string& word) {
  std::ifstream in("/proc/mounts");
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find(word) != std::string::npos) out += line + "\n";
  return out;
}

TEST(SidecarEnd, KilledWithProcessesRunningItLeavesNoProcessAndNoMount) {
  // The pid in the name keeps test processes running at the same time apart, and makes the path
  // distinctive enough to search mount tables for.
  const auto base = std::filesystem::temp_directory_path() /
                    ("korvane-sidecar-end-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base);
  pid_t sidecar_pid = 0;
  // Both variables outlive the inner block, because the checks on them come after the sidecar
  // object is gone.
  std::vector<pid_t> guests;
  {
    DevSidecar sidecar({{"KORVANE_DEV_SIDECAR_VM_DIR", base.string()}});
    sidecar_pid = sidecar.pid();
    auto files = sidecar.open_vm();
    auto bridged = sidecar.open_vm(true);
    for (auto* vm : {&files, &bridged})
      for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(std::holds_alternative<protocol::ProcessStartedResponse>(sidecar.request(
            protocol::ExecuteRequest{sidecar.next_process_id(), "sh", {}, {}, {"-c", "sleep 100 & cat"}, {}, {}, {}},
            *vm)));
    // The minimum is 2 * (2 + 3 * 2) = 16: two VMs, each with two processes besides its three
    // commands, and every command counted as a shell and a child. Waiting for it keeps the list
    // below from being taken while commands are still starting.
    ASSERT_TRUE(sidecar.pump_until([&] { return descendants(sidecar_pid).size() >= 2 * (2 + 3 * 2); }, 10s));
    // Must be taken before the kill. Once a parent dies its children are given another, and the
    // chain up to the sidecar can no longer be followed.
    guests = descendants(sidecar_pid);
    // The FUSE root is the sidecar's alone: this machine never sees it.
    EXPECT_EQ(mounts_named(base.string()), "");
    // This file shows the sidecar's own mount namespace, so the path must appear here though it is
    // absent from the test's. It can only be read while the sidecar lives.
    std::ifstream own("/proc/" + std::to_string(sidecar_pid) + "/mounts");
    std::string theirs((std::istreambuf_iterator<char>(own)), {});
    EXPECT_NE(theirs.find(base.string()), std::string::npos);
    ::kill(sidecar_pid, SIGKILL);
  }
  // Bounded: the kernel ends each sandbox with its init.
  bool gone = false;
  // At most 500 rounds of 10 ms, about 5 seconds. Signal 0 delivers nothing and only asks whether
  // the pid exists.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = std::none_of(guests.begin(), guests.end(), [](pid_t p) { return ::kill(p, 0) == 0; });
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "guest processes outlived the sidecar";
  EXPECT_EQ(mounts_named(base.string()), "");
  std::error_code ec;
  // A directory that is still a mount point cannot be removed, so an error here also reveals a
  // mount left behind. The `error_code` overload reports it without throwing.
  std::filesystem::remove_all(base, ec);
  EXPECT_FALSE(ec) << ec.message();  // nothing mounted below it holds it
}

}  // namespace
}  // namespace korvane::devsidecar::testing
