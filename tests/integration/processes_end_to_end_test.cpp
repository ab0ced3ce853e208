// Guest processes through the real plug-in, the dev host and the dev
// sidecar's sandbox: exec and its reply, spawned processes with their
// broadcasts, standard input, signals, the listings, the table's bound, and
// processes across sleep, destroy and a sidecar that dies.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "actor_fixture.hpp"
#include "util/base64.hpp"

namespace korvane::devhost {
namespace {

using namespace std::chrono_literals;

class ProcessActions : public ActorTest {
 protected:
  // A root of the VM's own (a directory of the dev sidecar).
  std::string factory_config() const override { return R"({"rootFilesystem": {"mode": "ephemeral"}})"; }
  std::uint32_t spawn(HostInstance& actor, const std::string& command, const json& args, json options = nullptr) {
    auto reply = ok(actor, "spawn", {command, args, options});
    EXPECT_TRUE(reply.is_object() && reply.size() == 1 && reply.contains("pid")) << reply.dump();
    return reply.value("pid", 0u);
  }
  // Sends waitProcess and returns its request id.
  std::uint64_t push_wait(HostInstance& actor, std::uint32_t pid) {
    const auto id = next_id_++;
    actor.push_action(id, "waitProcess", *action_args({pid}));
    return id;
  }
  // The broadcasts of `name` for `pid`, decoded.
  static std::vector<json> events(const Records& r, std::string_view name, std::uint32_t pid) {
    std::vector<json> out;
    for (const auto& b : r.broadcasts) {
      if (b.name != name) continue;
      auto payload = event_of(b);
      if (payload.value("pid", 0u) == pid) out.push_back(std::move(payload));
    }
    return out;
  }
  static std::string output(const Records& r, std::uint32_t pid, std::string_view stream) {
    std::string out;
    for (const auto& e : events(r, "processOutput", pid)) {
      if (e["stream"] != stream) continue;
      EXPECT_EQ(e["data"][0], "$Uint8Array");
      auto bytes = util::base64_decode(e["data"][1].get<std::string>());
      out.append(bytes->begin(), bytes->end());
    }
    return out;
  }
  static bool exited(HostInstance& actor, std::uint32_t pid) {
    return actor.wait_for([&](const Records& r) { return !events(r, "processExit", pid).empty(); });
  }
};

TEST_F(ProcessActions, ExecRepliesWithItsExitCodeAndOutput) {
  auto& actor = start();
  const auto id = next_id_++;
  actor.push_action(id, "exec", *action_args(json::array({"echo hi"})));
  auto reply = actor.wait_reply(id, 30s);
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->text() : "no reply");
  // {"exitCode": 0, "stdout": "hi\n", "stderr": ""}, keys in this order.
  const Bytes exact = {0xA3, 0x68, 'e', 'x', 'i', 't', 'C', 'o', 'd', 'e', 0x00, 0x66, 's', 't', 'd', 'o', 'u', 't',
                       0x63, 'h',  'i', '\n', 0x66, 's', 't', 'd', 'e', 'r', 'r', 0x60};
  EXPECT_EQ(reply->bytes, exact);

  EXPECT_EQ(ok(actor, "exec", {"echo $A; pwd", {{"env", {{"A", "one"}}}, {"cwd", "/tmp"}}}),
            json::parse(R"({"exitCode":0,"stdout":"one\n/tmp\n","stderr":""})"));
  EXPECT_EQ(ok(actor, "exec", {"pwd", {{"cwd", nullptr}, {"other", 1}}})["stdout"], "/workspace\n");
  EXPECT_EQ(ok(actor, "exec", {"sh -c 'echo oops >&2; exit 3'", nullptr}),
            json::parse(R"({"exitCode":3,"stdout":"","stderr":"oops\n"})"));
  EXPECT_EQ(ok(actor, "exec", {"no-such-command-here"})["exitCode"], 127);
  EXPECT_EQ(ok(actor, "exec", {"printf '\\377ok'"})["stdout"], "\xEF\xBF\xBDok");

  EXPECT_EQ(err(actor, "exec", {"   "}), "exec: command must not be empty");
  // An option of the wrong type fails the whole decoding.
  EXPECT_NE(err(actor, "exec", {"ls", {{"env", {{"A", 1}}}}}).find("action args cbor"), std::string::npos);
}

// Output without end: the capture stops at its bound, the process is
// killed, and the reply is the bound's error.
TEST_F(ProcessActions, AnOutputFloodEndsAtTheCaptureLimit) {
  auto& actor = start();
  const std::string text = err(actor, "exec", {"yes"});
  EXPECT_TRUE(text.starts_with("sidecar error: exec stdout capture is ")) << text;
  EXPECT_TRUE(text.ends_with(" bytes, limit is 16777216")) << text;
  // Its kill may still be on its way when the reply goes.
  EXPECT_EQ(ok(actor, "exec", {"for i in $(seq 100); do n=$(cat /proc/[0-9]*/comm 2>/dev/null | grep -cx yes); "
                               "[ $n = 0 ] && break; sleep 0.05; done; echo $n"})["stdout"],
            "0\n");
}

TEST_F(ProcessActions, SpawnBroadcastsEachStreamInOrderThenTheExit) {
  auto& actor = start();
  const auto pid = spawn(actor, "sh", {"-c", "for i in 1 2 3 4 5; do echo o$i; echo e$i >&2; done; exit 4"});
  EXPECT_EQ(pid, 1000000u);
  ASSERT_TRUE(exited(actor, pid));
  auto r = actor.records();
  EXPECT_EQ(events(r, "processExit", pid)[0], json::parse(R"({"pid":1000000,"exitCode":4})"));
  // The bytes the engine's clients get: [{"pid": 1000000, "exitCode": 4}].
  const Bytes exit_payload = {0x81, 0xA2, 0x63, 'p', 'i', 'd', 0x1A, 0x00, 0x0F, 0x42, 0x40,
                              0x68, 'e',  'x',  'i', 't', 'C', 'o',  'd',  'e',  0x04};
  for (const auto& b : r.broadcasts)
    if (b.name == "processExit") { EXPECT_EQ(b.payload, exit_payload); }
  // The output pumps may trail the exit pump.
  ASSERT_TRUE(actor.wait_for(
      [&](const Records& r) { return output(r, pid, "stdout").size() == 15 && output(r, pid, "stderr").size() == 15; }));
  r = actor.records();
  EXPECT_EQ(output(r, pid, "stdout"), "o1\no2\no3\no4\no5\n");
  EXPECT_EQ(output(r, pid, "stderr"), "e1\ne2\ne3\ne4\ne5\n");

  auto info = ok(actor, "getProcess", {pid});
  EXPECT_EQ(info["running"], false);
  EXPECT_EQ(info["exitCode"], 4);
  EXPECT_EQ(info["command"], "sh");
  EXPECT_EQ(ok(actor, "waitProcess", {pid}), 4);
  EXPECT_EQ(spawn(actor, "true", json::array(), {{"streamStdin", nullptr}}), 1000001u);

  for (const char* name : {"getProcess", "waitProcess", "killProcess", "stopProcess", "closeProcessStdin"})
    EXPECT_EQ(err(actor, name, {7}), "Process not found: 7") << name;
  EXPECT_EQ(err(actor, "writeProcessStdin", {7, "x"}), "Process not found: 7");
}

TEST_F(ProcessActions, StdinArrivesInOrderAndCloseEndsIt) {
  auto& actor = start();
  const auto pid = spawn(actor, "cat", json::array());
  std::string sent;
  for (int i = 0; i < 50; ++i) {
    const std::string piece = std::to_string(i) + ",";
    sent += piece;
    EXPECT_TRUE(ok(actor, "writeProcessStdin", {pid, piece}).is_null());
  }
  EXPECT_TRUE(ok(actor, "writeProcessStdin", {pid, json::array({"$Uint8Array", "AAE="})}).is_null());
  EXPECT_TRUE(ok(actor, "closeProcessStdin", {pid}).is_null());
  EXPECT_EQ(ok(actor, "waitProcess", {pid}), 0);
  ASSERT_TRUE(actor.wait_for([&](const Records& r) { return output(r, pid, "stdout").size() == sent.size() + 2; }));
  EXPECT_EQ(output(actor.records(), pid, "stdout"), sent + std::string("\0\1", 2));
}

TEST_F(ProcessActions, KillAndStopEndWithTheSignalsCode) {
  auto& actor = start();
  const auto killed = spawn(actor, "sleep", {"100"});
  const auto stopped = spawn(actor, "sleep", {"100"});
  EXPECT_EQ(ok(actor, "getProcess", {killed})["running"], true);
  EXPECT_TRUE(ok(actor, "killProcess", {killed}).is_null());
  EXPECT_TRUE(ok(actor, "stopProcess", {stopped}).is_null());
  EXPECT_EQ(ok(actor, "waitProcess", {killed}), 128 + SIGKILL);
  EXPECT_EQ(ok(actor, "waitProcess", {stopped}), 128 + SIGTERM);
  // An exited process still takes signals, silently.
  EXPECT_TRUE(ok(actor, "killProcess", {killed}).is_null());
}

TEST_F(ProcessActions, ListingsTranslateGuestPidsAndBuildTheTree) {
  auto& actor = start();
  const auto parent = spawn(actor, "sh", {"-c", "sleep 100 & wait"});
  // Until the child shows up in the snapshot.
  json all;
  for (int i = 0; i < 200; ++i) {
    all = ok(actor, "allProcesses", json::array());
    bool child = false;
    for (const auto& p : all) child |= p["ppid"] == parent && p["command"] == "sleep";
    if (child) break;
    std::this_thread::sleep_for(20ms);
  }
  int parents = 0;
  for (const auto& p : all) {
    EXPECT_EQ(p.size(), 12u) << p.dump();
    if (p["pid"] != parent) continue;
    ++parents;
    EXPECT_EQ(p["command"], "sh");
    EXPECT_EQ(p["args"], json::array({"-c", "sleep 100 & wait"}));
    EXPECT_EQ(p["status"], "running");
    EXPECT_TRUE(p["exitTime"].is_null());
  }
  EXPECT_EQ(parents, 1) << all.dump();

  auto list = ok(actor, "listProcesses", {"ignored"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["pid"], parent);
  EXPECT_EQ(list[0].size(), 6u);

  auto tree = ok(actor, "processTree", json::array());
  std::function<const json*(const json&)> find = [&](const json& nodes) -> const json* {
    for (const auto& n : nodes) {
      if (n["pid"] == parent) return &n;
      if (auto* below = find(n["children"])) return below;
    }
    return nullptr;
  };
  const json* node = find(tree);
  ASSERT_NE(node, nullptr) << tree.dump();
  ASSERT_EQ((*node)["children"].size(), 1u) << node->dump();
  EXPECT_EQ((*node)["children"][0]["command"], "sleep");
  ok(actor, "killProcess", {parent});
}

TEST_F(ProcessActions, TheTableHoldsAtMost1024RunningProcesses) {
  auto& actor = start();
  for (int i = 0; i < 1024; ++i) spawn(actor, "sleep", {"100"});
  EXPECT_EQ(err(actor, "spawn", {"sleep", {"100"}}),
            "sidecar error: process registry limit exceeded: at most 1024 processes can be tracked per VM");
  // One exit makes room, and the oldest exited entry is the one evicted.
  ok(actor, "killProcess", {1000005});
  EXPECT_EQ(ok(actor, "waitProcess", {1000005}), 128 + SIGKILL);
  EXPECT_EQ(spawn(actor, "true", json::array()), 1000000u + 1024);
  EXPECT_EQ(err(actor, "getProcess", {1000005}), "Process not found: 1000005");
  // Ending a thousand processes can outlast the host's usual wait for an exit.
  actor.push_event(BRELT_EVENT_DESTROY, 9);
  EXPECT_TRUE(actor.wait_reply(9, 60s));
}

TEST_F(ProcessActions, SleepAnswersAPendingWaitAndEndsTheProcesses) {
  auto& actor = start();
  const auto pid = spawn(actor, "sleep", {"100"});
  const auto wait = push_wait(actor, pid);
  actor.push_event(BRELT_EVENT_SLEEP, 1);
  auto reply = actor.wait_reply(wait, 20s);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->text(), "korvane vm shut down before the reply");
  EXPECT_TRUE(actor.wait_reply(1, 20s)->ok);
  // A new VM numbers its processes afresh.
  EXPECT_EQ(ok(actor, "listProcesses", json::array()), json::array());
  EXPECT_EQ(spawn(actor, "sleep", {"100"}), 1000000u);
  actor.push_event(BRELT_EVENT_DESTROY, 2);
  EXPECT_TRUE(actor.wait_reply(2, 20s)->ok);
}

// The dev sidecar children of this process (the plug-in runs inside it).
std::vector<pid_t> sidecars() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(korvane-dev-si") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(ProcessActions, ASidecarThatDiesEndsEveryWait) {
  auto& actor = start();
  const auto pid = spawn(actor, "sleep", {"100"});
  const auto wait = push_wait(actor, pid);
  const auto exec = next_id_++;
  actor.push_action(exec, "exec", *action_args(json::array({"sleep 100"})));
  std::this_thread::sleep_for(300ms);
  auto children = sidecars();
  ASSERT_EQ(children.size(), 1u);
  ::kill(children[0], SIGKILL);

  auto exec_reply = actor.wait_reply(exec, 20s);
  ASSERT_TRUE(exec_reply);
  EXPECT_FALSE(exec_reply->ok);
  EXPECT_EQ(exec_reply->text(), "sidecar error: exec: event stream closed before process exit");
  auto wait_reply = actor.wait_reply(wait, 20s);
  ASSERT_TRUE(wait_reply);
  EXPECT_FALSE(wait_reply->ok);
  // The worker replaces the VM of a dead sidecar at once, so the wait ends
  // with its own error or with the shutdown's answer to pending replies,
  // whichever comes first; never with an exit code.
  const std::string lost =
      "sidecar error: wait_process: process 1000000 ended without an exit code: the sidecar connection closed "
      "before it exited";
  EXPECT_TRUE(wait_reply->text() == lost || wait_reply->text() == "korvane vm shut down before the reply")
      << wait_reply->text();
  // A process whose fate is unknown is never reported as having exited.
  EXPECT_TRUE(events(actor.records(), "processExit", pid).empty());
}

}  // namespace
}  // namespace korvane::devhost

namespace korvane::devhost {
namespace {

// The plug-in's default root: served from the actor's database, which the
// guest's processes see through the dev sidecar's FUSE mount.
class ProcessFiles : public ActorTest {};

TEST_F(ProcessFiles, ProcessesAndFileActionsShareOneRoot) {
  auto& actor = start();
  ok(actor, "writeFile", {"/hello.txt", "hi from the database"});
  EXPECT_EQ(ok(actor, "exec", {"cat /hello.txt"}),
            json::parse(R"({"exitCode":0,"stdout":"hi from the database","stderr":""})"));
  EXPECT_EQ(ok(actor, "exec", {"sh -c 'echo made > /made.txt'"})["exitCode"], 0);
  EXPECT_EQ(ok(actor, "readFile", {"/made.txt"}), json::array({"$Uint8Array", "bWFkZQo="}));
  actor.push_event(BRELT_EVENT_SLEEP, 1);
  EXPECT_TRUE(actor.wait_reply(1, 20s)->ok);
  EXPECT_EQ(ok(actor, "readFile", {"/made.txt"}), json::array({"$Uint8Array", "bWFkZQo="}));
  EXPECT_EQ(ok(actor, "exec", {"cat /made.txt"})["stdout"], "made\n");
}

}  // namespace
}  // namespace korvane::devhost
