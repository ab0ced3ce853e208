// A host-served root seen by guest processes: the FUSE mount's operations
// are the JS bridge calls the file actions make, so both see one store.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvane::devsidecar::testing
