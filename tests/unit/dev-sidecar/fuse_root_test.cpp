// A host-served root seen by guest processes: the FUSE mount's operations
// are the JS bridge calls the file actions make, so both see one store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "support/dev_sidecar_driver.hpp"
#include "util/base64.hpp"

namespace korvane::devsidecar::testing {
namespace {

using namespace protocol;

class FuseRoot : public ::testing::Test {
 protected:
  DevSidecar sidecar;
  OwnershipScope vm = sidecar.open_vm(/*bridge_root=*/true);

  ResponsePayload file_call(GuestFilesystemOperation op, std::string path, std::optional<std::string> content = {}) {
    GuestFilesystemCallRequest r{};
    r.operation = op;
    r.path = std::move(path);
    if (content) {
      r.content = util::base64_encode(*content);
      r.encoding = ContentEncoding::Base64;
    }
    return sidecar.request(r, vm);
  }
};

TEST_F(FuseRoot, AFileWrittenByTheFileActionsIsReadByAProcess) {
  ASSERT_TRUE(std::holds_alternative<GuestFilesystemResultResponse>(
      file_call(GuestFilesystemOperation::WriteFile, "/f", std::string("from the store\n"))));
  auto run = sidecar.exec(vm, "cat", {"/f"});
  EXPECT_EQ(run.out, "from the store\n");
  EXPECT_EQ(run.code, 0);

  // Changed again through the file actions: the process sees the new bytes.
  file_call(GuestFilesystemOperation::WriteFile, "/f", std::string("changed, and longer than before\n"));
  EXPECT_EQ(sidecar.exec(vm, "cat", {"/f"}).out, "changed, and longer than before\n");
}

TEST_F(FuseRoot, WhatAProcessWritesLandsInTheStore) {
  auto run = sidecar.exec(vm, "sh", {"-c", "mkdir -p /workspace/d && printf 'a\\nb\\n' > /workspace/d/out.txt && "
                                           "echo more >> /workspace/d/out.txt && ln -s out.txt /workspace/d/link && "
                                           "mv /workspace/d/out.txt /workspace/d/moved.txt && cat /workspace/d/link; "
                                           "ls /workspace/d"});
  EXPECT_NE(run.err.find("/workspace/d/link"), std::string::npos) << run.err;  // it dangles once its target moved
  EXPECT_EQ(run.out, "link\nmoved.txt\n");
  EXPECT_EQ(sidecar.store.file("/workspace/d/moved.txt"), "a\nb\nmore\n");
  EXPECT_EQ(sidecar.store.file("/workspace/d/out.txt"), std::nullopt);

  auto read = file_call(GuestFilesystemOperation::ReadFile, "/workspace/d/moved.txt");
  auto* got = std::get_if<GuestFilesystemResultResponse>(&read);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(util::base64_decode(got->content.value_or("")).value_or(std::vector<std::uint8_t>{}),
            (std::vector<std::uint8_t>{'a', '\n', 'b', '\n', 'm', 'o', 'r', 'e', '\n'}));
}

TEST_F(FuseRoot, LargeFilesTravelWholeBothWays) {
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  sidecar.store.write("/big.bin", big);
  auto run = sidecar.exec(vm, "sh", {"-c", "cp /big.bin /workspace/copy.bin && md5sum < /big.bin && stat -c %s /big.bin"});
  EXPECT_EQ(run.code, 0) << run.err;
  auto copy = sidecar.store.file("/workspace/copy.bin");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(*copy == big);
  EXPECT_NE(run.out.find(std::to_string(big.size())), std::string::npos);
}

TEST_F(FuseRoot, ErrorsAreTheStoreOwn) {
  auto run = sidecar.exec(vm, "sh", {"-c", "cat /missing; echo $?; rmdir /workspace/none 2>/dev/null; echo $?; "
                                           "mkdir /workspace 2>/dev/null; echo $?"});
  EXPECT_EQ(run.out, "1\n1\n1\n");
  EXPECT_NE(run.err.find("No such file"), std::string::npos) << run.err;
}

// Starts a process without waiting for it.
std::string start(DevSidecar& sidecar, const OwnershipScope& vm, std::string script) {
  const std::string id = sidecar.next_process_id();
  auto started = sidecar.request(ExecuteRequest{id, "sh", {}, {}, {"-c", std::move(script)}, {}, {}, {}}, vm);
  EXPECT_TRUE(std::holds_alternative<ProcessStartedResponse>(started));
  sidecar.request(CloseStdin{id}, vm);
  return id;
}

// A file action between two writes of an open file: the guest's later write
// lands on the action's content, and the action's write is never lost.
TEST_F(FuseRoot, AWriteBackKeepsWhatAFileActionWroteMeanwhile) {
  sidecar.store.write("/f.txt", "ORIG\n");
  sidecar.store.write("/g.txt", "0123456789\n");
  const auto id = start(sidecar, vm, R"(
    exec 3>>/f.txt 4<>/g.txt
    echo A >&3; printf ab >&4
    echo > /ready
    while [ ! -e /go ]; do sleep 0.02; done
    echo B >&3; printf XY >&4
    exec 3>&- 4>&-)");
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.store.file("/ready").has_value(); }));
  file_call(GuestFilesystemOperation::WriteFile, "/f.txt", std::string("ACTION-WRITE\n"));
  file_call(GuestFilesystemOperation::WriteFile, "/g.txt", std::string("abcdefghijklmnop\n"));
  file_call(GuestFilesystemOperation::WriteFile, "/go", std::string());
  ASSERT_TRUE(sidecar.pump_until([&] { return sidecar.exited(id); }));
  auto run = sidecar.collect(id);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(sidecar.store.file("/f.txt"), "ACTION-WRITE\nB\n");
  // Only the ranges the guest wrote change: bytes 2-3, onto the action's content.
  EXPECT_EQ(sidecar.store.file("/g.txt"), "abXYefghijklmnop\n");
}

// A failed write-back that a retry mends is no failure of the close; one
// that stays is reported by the close, and nothing stores it later.
TEST_F(FuseRoot, ACloseReportsOnlyAFailureThatStays) {
  int refusals = 1;
  std::string refusal = "database is locked";
  sidecar.store.intercept = [&](const JsBridgeCallRequest& r) -> std::optional<JsBridgeResultResponse> {
    if (r.operation != "writeFile" || refusals == 0) return std::nullopt;
    --refusals;
    return JsBridgeResultResponse{r.call_id, {}, refusal};
  };
  auto once = sidecar.exec(vm, "sh", {"-c", "printf kept | tee /f >/dev/null; echo $?"});
  EXPECT_EQ(once.out, "0\n") << once.err;
  EXPECT_EQ(sidecar.store.file("/f"), "kept");

  refusals = 100;
  refusal = "ENOSPC no space left on device";
  auto stays = sidecar.exec(vm, "sh", {"-c", "printf lost | tee /f >/dev/null; echo $?"});
  EXPECT_EQ(stays.out, "1\n");
  EXPECT_NE(stays.err.find("No space left"), std::string::npos) << stays.err;
  EXPECT_EQ(refusals, 99);  // one try: the store's own refusal is not retried, nor retried at release
  EXPECT_EQ(sidecar.store.file("/f"), "");  // as the open's O_TRUNC left it
}

// Peak resident memory of a process, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A write past what the store can take fails there, and the sidecar holds
// no more than one file's worth of it.
TEST(FuseRootLimits, AHugeWriteFailsAtTheFileLimitInBoundedMemory) {
  // Under ASan, the freed blocks it keeps aside would count as held: it keeps none.
  const char* asan = std::getenv("ASAN_OPTIONS");
  DevSidecar sidecar(std::map<std::string, std::string>{
      {"KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES", "16777216"},
      {"ASAN_OPTIONS", (asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=0"}});
  auto vm = sidecar.open_vm(/*bridge_root=*/true);
  const long before = peak_kib(sidecar.pid());
  auto run = sidecar.exec(vm, "sh", {"-c", "head -c 1500000000 /dev/zero > /huge; echo $?; stat -c %s /huge"});
  const long after = peak_kib(sidecar.pid());
  EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.substr(0, 2), "1\n");
  const auto stored = sidecar.store.file("/huge");
  ASSERT_TRUE(stored);
  EXPECT_GT(stored->size(), 10u << 20);  // what fits is kept
  EXPECT_LT(stored->size(), 16u << 20);
  EXPECT_NE(run.out.find(std::to_string(stored->size())), std::string::npos) << run.out;
  RecordProperty("peak_growth_kib", std::to_string(after - before));
  EXPECT_LT(after - before, 64 * 1024) << before << " KiB at the start, " << after << " KiB at the peak";
}

TEST(FuseRootLimits, TheFilesystemLimitStopsAGuestWrite) {
  DevSidecar sidecar;
  sidecar.store.write("/old", std::string(400000, 'o'));
  auto vm = sidecar.open_vm(/*bridge_root=*/true, false, Json{{"limits", {{"resources", {{"maxFilesystemBytes", 1000000}}}}}});
  auto run = sidecar.exec(vm, "sh", {"-c", "head -c 3000000 /dev/zero > /big; echo $?; "
                                           "rm /big /old && head -c 900000 /dev/zero > /fits; echo $?"});
  EXPECT_EQ(run.out, "1\n0\n") << run.err;
  EXPECT_NE(run.err.find("No space left"), std::string::npos) << run.err;
  EXPECT_EQ(sidecar.store.file("/fits").value_or("").size(), 900000u);
}

// A fresh actor's root holds only what the actor and its guest made: the
// sandbox's mount points and the image's directories are shown, not stored.
TEST(FuseRootView, TheSandboxLeavesTheStoreAsTheActorWroteIt) {
  DevSidecar sidecar;
  auto vm = sidecar.open_vm(/*bridge_root=*/true);
  auto run = sidecar.exec(vm, "sh", {"-c", "ls /; pwd; test -d /root && test -d /workspace && echo dirs"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("usr\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("tmp\n"), std::string::npos);
  EXPECT_NE(run.out.find("/workspace\ndirs\n"), std::string::npos) << run.out;
  EXPECT_EQ(sidecar.store.top_names(), std::vector<std::string>{});

  // Made on demand: a file in /workspace stores /workspace, and nothing else.
  run = sidecar.exec(vm, "sh", {"-c", "echo hi > /workspace/a && echo t > /tmp/t && cat /workspace/a"});
  EXPECT_EQ(run.out, "hi\n") << run.err;
  EXPECT_EQ(sidecar.store.top_names(), (std::vector<std::string>{"tmp", "workspace"}));
  EXPECT_EQ(sidecar.store.file("/tmp/t"), "t\n");  // the guest's /tmp is the store's
}

// Where a file action may not write, a process may not either: at or below
// /etc/korvane, and whatever would move it or give it a second name.
TEST_F(FuseRoot, NothingAtOrBelowEtcKorvaneChanges) {
  sidecar.store.call({"t", "root", "mkdir", Json{{"path", "/etc/korvane"}, {"recursive", true}}.dump()});
  sidecar.store.write("/etc/korvane/config", "kept");
  auto run = sidecar.exec(vm, "sh", {"-c", R"(
    for change in 'echo x > /etc/korvane/config' 'echo x >> /etc/korvane/config' 'echo x > /etc/korvane/new' \
                  'mkdir /etc/korvane/d' 'rm /etc/korvane/config' 'mv /etc/korvane/config /moved' \
                  'mv /etc /etc2' 'mv /etc/korvane /k' 'ln /etc/korvane/config /second' 'chmod 600 /etc/korvane/config' \
                  'touch /etc/korvane/config' 'truncate -s 0 /etc/korvane/config' 'rm -r /etc/korvane' \
                  'mkdir /k && mv /k /etc/korvane' 'ln -s /x /etc/korvane/link'; do
      sh -c "$change" 2>/dev/null && echo "allowed: $change"
    done
    echo ok > /etc/korvanes && echo ok > /etc/other && cat /etc/korvane/config)"});
  EXPECT_EQ(run.out, "kept") << run.err;
  EXPECT_EQ(sidecar.store.file("/etc/korvane/config"), "kept");
  EXPECT_EQ(sidecar.store.file("/etc/korvanes"), "ok\n");
  EXPECT_EQ(sidecar.store.file("/second"), std::nullopt);
}

// A read-only root: a process reads it and changes nothing in it, and the
// sandbox's mount points (/usr, /proc, ...) never land in the store.
TEST(FuseRootReadOnly, AProcessChangesNothingAndMountPointsStayOut) {
  DevSidecar sidecar;
  sidecar.store.write("/f", "stored");
  const auto before = sidecar.store.top_names();
  auto vm = sidecar.open_vm(/*bridge_root=*/true, /*read_only=*/true);
  auto run = sidecar.exec(vm, "sh", {"-c", R"(
    for change in 'echo x > /f' 'echo x > /new' 'mkdir /d' 'rm /f' 'mv /f /g' 'chmod 600 /f' 'touch /f' \
                  'ln -s /f /l' 'mkdir -p /workspace/d'; do
      sh -c "$change" 2>/dev/null && echo "allowed: $change"
    done
    { echo x > /f; } 2>&1 | grep -c 'Read-only file system'
    test -e /work && echo leaked; test -e /root/.bashrc && echo leaked
    echo scratch > /tmp/s && cat /tmp/s && cat /f && cd /workspace && pwd)"});
  EXPECT_EQ(run.out, "1\nscratch\nstored/workspace\n") << run.err;
  EXPECT_EQ(sidecar.store.file("/f"), "stored");
  EXPECT_EQ(sidecar.store.top_names(), before);
}

}  // namespace
}  // namespace korvane::devsidecar::testing
