#include "actor-plugin-abi/owned_buf.hpp"

#include <gtest/gtest.h>

#include "actor-plugin-abi/action_payload.hpp"

namespace korvane::abi {
namespace {

int foreign_frees = 0;
extern "C" void count_free(std::uint8_t*, std::uint64_t, std::uint64_t) { ++foreign_frees; }

TEST(OwnedBuf, EmptyIsTheDummyAddressWithNoopFree) {
  const OwnedBuf b = owned_buf::from_vec({});
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data), 1u);
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(b.cap, 0u);
  EXPECT_EQ(b.free, &noop_free);
  EXPECT_TRUE(owned_buf::into_vec(b).empty());
}

TEST(OwnedBuf, RoundTripReleasesThePluginAllocationOnce) {
  const Bytes bytes{1, 2, 3};
  const OwnedBuf b = owned_buf::from_vec(bytes);
  EXPECT_EQ(b.free, &free_owned_vec);
  EXPECT_EQ(b.len, 3u);
  EXPECT_EQ(owned_buf::into_vec(b), bytes);  // ASan reports a leak or double free
}

TEST(OwnedBuf, ForeignBuffers) {
  std::uint8_t storage[4] = {9, 8, 7, 6};
  foreign_frees = 0;
  // cap 0: read as empty, its free never called, whatever len says
  EXPECT_TRUE(owned_buf::into_vec(OwnedBuf{storage, 4, 0, &count_free}).empty());
  EXPECT_EQ(foreign_frees, 0);
  // copied out, then released exactly once
  EXPECT_EQ(owned_buf::into_vec(OwnedBuf{storage, 2, 4, &count_free}), (Bytes{9, 8}));
  EXPECT_EQ(foreign_frees, 1);
  owned_buf::free_self(OwnedBuf{storage, 4, 4, &count_free});
  EXPECT_EQ(foreign_frees, 2);
}

TEST(ActionPayload, Framing) {
  struct Case {
    Bytes payload;
    std::string name_or_error;
    Bytes args;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, "", {}},
      {{0, 0, 0}, "action payload missing name length", {}},
      {{10, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, "action payload name out of bounds", {}},
      {{2, 0, 0, 0, 'l', 's', 0x80}, "ls", {0x80}},
      {{1, 0, 0, 0, 0xff}, "invalid utf-8 sequence of 1 bytes from index 0", {}},
  };
  for (const auto& c : cases) {
    auto got = portable::decode_action_payload(c.payload);
    if (got) {
      EXPECT_EQ(got->name, c.name_or_error);
      EXPECT_EQ(got->args, c.args);
    } else {
      EXPECT_EQ(got.error(), c.name_or_error);
    }
  }
}

}  // namespace
}  // namespace korvane::abi
