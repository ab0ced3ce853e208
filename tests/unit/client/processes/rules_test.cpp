// The process layer's pure rules: exec's command lines, eviction, the
// bounded time maps, the capture bound, the snapshot merge and the forest,
// and the written forms of the process records.
#include <gtest/gtest.h>

#include "actor-plugin-abi/cbor_reader.hpp"
#include "actor-plugin/actions/client_records.hpp"
#include "client/processes/command_line.hpp"
#include "client/processes/process_helpers.hpp"

namespace korvane::client {
namespace {

using command_line::resolve_exec_command;
using process::TrackedProcess;
using Args = std::vector<std::string>;

TEST(ExecCommandLine, PlainLinesSplitAndShellLinesGoToSh) {
  struct Case {
    std::string line;
    std::string program;
    Args args;
  };
  const std::vector<Case> cases = {
      {"ls -la /tmp", "ls", {"-la", "/tmp"}},
      {"  echo\thi  ", "echo", {"hi"}},
      {"echo a\u00a0b", "echo", {"a", "b"}},  // no-break space is Unicode white space
      {"echo 50% a=b #c !d", "echo", {"50%", "a=b", "#c", "!d"}},
      {"cdrom /x", "cdrom", {"/x"}},
      {"exporter", "exporter", {}},
      {"echo hi > out.txt", "sh", {"-c", "echo hi > out.txt"}},
      {"a && b", "sh", {"-c", "a && b"}},
      {"echo $HOME", "sh", {"-c", "echo $HOME"}},
      {"ls *.txt", "sh", {"-c", "ls *.txt"}},
      {"cat <<EOF", "sh", {"-c", "cat <<EOF"}},
      {"echo ~", "sh", {"-c", "echo ~"}},
      {"cd /tmp", "sh", {"-c", "cd /tmp"}},
      {"export A=1", "sh", {"-c", "export A=1"}},
      {" . ./env", "sh", {"-c", " . ./env"}},
      {"  \n ", "sh", {"-c", "  \n "}},  // a line feed is shell syntax, even alone
  };
  for (const auto& c : cases) {
    auto r = resolve_exec_command(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->program, c.program) << c.line;
    EXPECT_EQ(r->args, c.args) << c.line;
  }
  for (std::string empty : {"", "   ", "\t"}) {
    auto r = resolve_exec_command(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exec: command must not be empty");
  }
}

TEST(ProcessEviction, OldestExitedFirstAndNeverRunning) {
  using Entries = std::vector<std::pair<std::uint32_t, bool>>;
  EXPECT_EQ(process::exited_pids_to_prune(Entries{{5, true}, {3, false}}, 2), std::vector<std::uint32_t>{});
  EXPECT_EQ(process::exited_pids_to_prune(Entries{{9, true}, {3, false}, {7, true}, {4, true}}, 2),
            (std::vector<std::uint32_t>{4, 7}));
  // Too few exited: all of them go and the table stays above the bound.
  EXPECT_EQ(process::exited_pids_to_prune(Entries{{1, false}, {2, true}, {3, false}}, 0), std::vector<std::uint32_t>{2});

  // A full table with three exited: a spawn's bound (1023) evicts one, a
  // wire task's bound (1024) none.
  Entries full;
  for (std::uint32_t pid = 0; pid < 1024; ++pid) full.emplace_back(1000000 + pid, pid == 10 || pid == 5 || pid == 700);
  EXPECT_EQ(process::exited_pids_to_prune(full, 1023), std::vector<std::uint32_t>{1000005});
  EXPECT_TRUE(process::exited_pids_to_prune(full, 1024).empty());
}

TEST(ObservedTimes, MapKeepsItsGreatestKeys) {
  std::unordered_map<std::string, double> map;
  for (int i = 0; i < 4096; ++i) map.emplace("k" + std::to_string(1000 + i), i);
  map.emplace("a-newest", 1e9);  // the smallest key goes, however new
  map.emplace(std::string("\xff", 1), 0);  // bytes compare unsigned: this one stays
  process::prune_string_f64_map(map, 4096);
  EXPECT_EQ(map.size(), 4096u);
  EXPECT_FALSE(map.contains("a-newest"));
  EXPECT_FALSE(map.contains("k1000"));
  EXPECT_TRUE(map.contains(std::string("\xff", 1)));
  EXPECT_TRUE(map.contains("k1001"));
}

TEST(ExecCapture, BoundCountsBothStreams) {
  std::vector<std::uint8_t> out, err;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> ten(10 << 20), seven(7 << 20);
  ASSERT_TRUE(process::append_exec_output(out, ten, total, "stdout"));
  auto crossed = process::append_exec_output(err, seven, total, "stderr");
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().message(), "sidecar error: exec stderr capture is 17825792 bytes, limit is 16777216");
  EXPECT_EQ(total, 10u << 20);
  EXPECT_TRUE(err.empty());
  // Exactly at the limit is accepted; one byte more is not.
  std::vector<std::uint8_t> rest((16u << 20) - (10u << 20));
  ASSERT_TRUE(process::append_exec_output(out, rest, total, "stdout"));
  EXPECT_EQ(total, 16777216u);
  std::vector<std::uint8_t> one(1);
  EXPECT_EQ(process::append_exec_output(out, one, total, "stdout").error().message(),
            "sidecar error: exec stdout capture is 16777217 bytes, limit is 16777216");
  std::uint64_t near_max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(process::append_exec_output(out, one, near_max, "stdout").error().message(),
            "sidecar error: exec stdout capture is 18446744073709551615 bytes, limit is 16777216");
}

protocol::ProcessSnapshotEntry snap(std::string id, std::uint32_t pid, std::uint32_t ppid,
                                    protocol::ProcessSnapshotStatus status = protocol::ProcessSnapshotStatus::Running) {
  protocol::ProcessSnapshotEntry e;
  e.process_id = std::move(id);
  e.pid = pid;
  e.ppid = ppid;
  e.pgid = pid;
  e.sid = ppid;
  e.driver = "native";
  e.command = "guest-" + std::to_string(pid);
  e.cwd = "/workspace";
  e.status = status;
  return e;
}

TEST(ProcessSnapshot, MergeTranslatesPidsAndKeepsFirstSeenTimes) {
  std::map<std::string, double> starts, exits;
  double clock = 100;
  auto observe = [&](std::map<std::string, double>& m) {
    return [&m, &clock](const std::string& key) { return m.emplace(key, clock).first->second; };
  };
  std::vector<TrackedProcess> tracked = {
      {1000000, "proc-1000000-u", "sleep", {"9"}, std::nullopt, 7},
      {1000001, "proc-1000001-u", "true", {}, ProcessExit{0, {}}, std::nullopt},  // already reaped
      {1000002, "proc-1000002-u", "gone", {}, ProcessExit{std::nullopt, "lost"}, std::nullopt},
  };
  std::vector<protocol::ProcessSnapshotEntry> snapshot = {
      snap("proc-1000000-u", 7, 1),
      snap("other", 8, 7),  // child of the tracked process
      snap("stopped", 3, 1, protocol::ProcessSnapshotStatus::Stopped),
      snap("init", 1, 0),
  };
  auto list = process::merge_process_snapshot(snapshot, tracked, observe(starts), observe(exits));
  ASSERT_EQ(list.size(), 6u);
  std::vector<std::uint32_t> pids;
  for (const auto& p : list) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 3, 8, 1000000, 1000001, 1000002}));
  EXPECT_EQ(list[1].status, ProcessStatus::Running);  // stopped counts as running
  EXPECT_EQ(list[2].ppid, 1000000u);
  EXPECT_EQ(list[2].sid, 1000000u);
  const auto& sleeper = list[3];
  EXPECT_EQ(sleeper.command, "sleep");
  EXPECT_EQ(sleeper.args, Args{"9"});
  EXPECT_EQ(sleeper.driver, "native");
  EXPECT_EQ(sleeper.pgid, 1000000u);
  const auto& reaped = list[4];
  EXPECT_EQ(reaped.ppid, 0u);
  EXPECT_EQ(reaped.pgid, 1000001u);
  EXPECT_EQ(reaped.sid, 1000001u);
  EXPECT_EQ(reaped.driver, "");
  EXPECT_EQ(reaped.cwd, "");
  EXPECT_EQ(reaped.status, ProcessStatus::Exited);
  EXPECT_EQ(reaped.exit_code, 0);
  EXPECT_EQ(reaped.exit_time, 100);
  EXPECT_EQ(list[5].status, ProcessStatus::Exited);
  EXPECT_EQ(list[5].exit_code, std::nullopt);
  // The key of a snapshot entry uses the sidecar's own pid.
  EXPECT_TRUE(starts.contains("proc-1000000-u:7"));
  EXPECT_TRUE(starts.contains("proc-1000001-u:1000001"));

  clock = 200;
  auto again = process::merge_process_snapshot(snapshot, tracked, observe(starts), observe(exits));
  EXPECT_EQ(again[3].start_time, 100);
  EXPECT_EQ(again[4].exit_time, 100);
}

ProcessInfo info(std::uint32_t pid, std::uint32_t ppid) {
  ProcessInfo p;
  p.pid = pid;
  p.ppid = ppid;
  return p;
}

std::string shape(const std::vector<ProcessTreeNode>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    out += std::to_string(n.info.pid);
    if (!n.children.empty()) out += "(" + shape(n.children) + ")";
    out += " ";
  }
  return out;
}

TEST(ProcessForest, ChildrenInListOrderAndUnreachableLeftOut) {
  auto forest = process::build_process_forest(
      {info(1, 0), info(2, 1), info(3, 2), info(4, 1), info(5, 5), info(6, 7), info(7, 6), info(9, 42)});
  EXPECT_EQ(shape(forest), "1(2(3 ) 4 ) 9 ");

  // A long chain does not recurse per level while building.
  std::vector<ProcessInfo> chain;
  for (std::uint32_t pid = 1; pid <= 5000; ++pid) chain.push_back(info(pid, pid - 1));
  auto deep = process::build_process_forest(std::move(chain));
  ASSERT_EQ(deep.size(), 1u);
}

TEST(ProcessRecords, WrittenForms) {
  SpawnedProcessInfo spawned{1000000, "sleep", {"1"}, true, std::nullopt, 42};
  auto bytes = abi::codec::encode_json_compat_to_vec(spawned);
  ASSERT_TRUE(bytes);
  auto value = abi::codec::read_cbor(*bytes);
  ASSERT_TRUE(value);
  std::vector<std::string> keys;
  for (const auto& e : *value->as_map()) keys.push_back(*e.key.as_text());
  EXPECT_EQ(keys, (Args{"pid", "command", "args", "running", "exitCode", "startedAt"}));

  ProcessTreeNode node{info(1, 0), {ProcessTreeNode{info(2, 1), {}}}};
  node.info.exit_time = 5.5;
  auto tree = abi::codec::encode_json_compat_to_vec(node);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)[0], 0xBF);  // one open-ended map
  EXPECT_EQ(tree->back(), 0xFF);
  auto read = abi::codec::read_cbor(*tree);
  ASSERT_TRUE(read);
  keys.clear();
  for (const auto& e : *read->as_map()) keys.push_back(*e.key.as_text());
  EXPECT_EQ(keys, (Args{"pid", "ppid", "pgid", "sid", "driver", "command", "args", "cwd", "status", "exitCode",
                        "startTime", "exitTime", "children"}));
  EXPECT_EQ(*read->as_map()->at(8).value.as_text(), "running");
}

}  // namespace
}  // namespace korvane::client
