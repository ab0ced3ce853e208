#include "actor-plugin/retained_buffers.hpp"

#include <gtest/gtest.h>

namespace korvane::plugin::retained {
namespace {

using abi::Bytes;

// Hands `bytes` over and releases them as the host would; the address the host saw.
const std::uint8_t* round_trip(Bytes bytes) {
  const OwnedBuf buf = hand_over(std::move(bytes));
  buf.free(buf.data, buf.len, buf.cap);
  return buf.data;
}

Bytes of_size(std::size_t n) { return Bytes(n, 0x5A); }

// Every test starts with nothing kept: what is kept is taken out again.
void drain() {
  while (kept() > 0) (void)take(kFrom);
}

TEST(RetainedBuffers, ALargeBufferComesBackForTheNextOneAndSmallOnesAreCopied) {
  drain();
  Bytes small = of_size(100);
  const auto* small_data = small.data();
  const OwnedBuf copied = hand_over(std::move(small));
  EXPECT_NE(copied.data, small_data);  // copied, as below the bound a copy is cheaper
  EXPECT_EQ(copied.len, 100u);
  copied.free(copied.data, copied.len, copied.cap);
  EXPECT_EQ(kept(), 0u);

  Bytes large = of_size(1 << 20);
  const auto* large_data = large.data();
  const OwnedBuf buf = hand_over(std::move(large));
  EXPECT_EQ(buf.data, large_data);  // the host reads the vector itself
  EXPECT_EQ(kept(), 0u);            // not before the host releases it
  buf.free(buf.data, buf.len, buf.cap);
  ASSERT_EQ(kept(), 1u);

  EXPECT_EQ(take(100).capacity(), 100u);  // small requests leave kept buffers alone
  EXPECT_EQ(kept(), 1u);
  EXPECT_GE(take((1 << 20) + 1).capacity(), (1u << 20) + 1);  // too small to serve it
  EXPECT_EQ(kept(), 1u);
  Bytes again = take(1 << 19);
  EXPECT_EQ(again.data(), large_data);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(kept(), 0u);
}

TEST(RetainedBuffers, WhatIsKeptIsBounded) {
  drain();
  round_trip(of_size(kKeptBytes + 1));  // beyond the size bound: freed
  EXPECT_EQ(kept(), 0u);
  round_trip(of_size(1 << 20));
  round_trip(of_size(2 << 20));
  const auto* largest = round_trip(of_size(3 << 20));  // the 1 MiB one makes way
  ASSERT_EQ(kept(), kKept);
  round_trip(of_size(kFrom));  // smaller than every kept one: freed
  EXPECT_EQ(kept(), kKept);
  EXPECT_EQ(take(kFrom).capacity(), 2u << 20);  // the smallest that serves
  EXPECT_EQ(take(kFrom).data(), largest);
  EXPECT_EQ(kept(), 0u);
  // A release the pool did not hand out is ignored.
  std::uint8_t foreign = 0;
  const OwnedBuf stray = hand_over(of_size(kFrom));
  stray.free(&foreign, 1, 1);
  EXPECT_EQ(kept(), 0u);
  stray.free(stray.data, stray.len, stray.cap);
  EXPECT_EQ(kept(), 1u);
  drain();
}

}  // namespace
}  // namespace korvane::plugin::retained
