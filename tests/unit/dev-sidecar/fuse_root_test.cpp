// A host-served root seen by guest processes: the FUSE mount's operations
// are the JS bridge calls the file actions make, so both see one store.
#include <gtest/gtest.h>

#include <algorithm>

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

// The names directly under `/` in the store.
std::vector<std::string> top_names(MemoryStore& store) {
  auto r = store.call({"t", "root", "readDirWithTypes", Json{{"path", "/"}}.dump()});
  std::vector<std::string> names;
  if (r.result)
    for (const auto& item : Json::parse(*r.result)) names.push_back(item["name"]);
  std::sort(names.begin(), names.end());
  return names;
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
  const auto before = top_names(sidecar.store);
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
  EXPECT_EQ(top_names(sidecar.store), before);
}

}  // namespace
}  // namespace korvane::devsidecar::testing
