/*
 * Holds the host table's layout equal in C and C++, and pins its size and magic.
 */
#include "brelt/actor_abi.h"

#include <gtest/gtest.h>

extern "C" uint64_t abi_c_check_slot_offset(void);

TEST(AbiHeader, LayoutIsTheSameInCAndCxx) {
  EXPECT_EQ(abi_c_check_slot_offset(), offsetof(HostApi, log));
  // 336 plus one 8-byte slot is 344, so log ends the table.
  EXPECT_EQ(offsetof(HostApi, log), 8u * 42);
  EXPECT_EQ(sizeof(HostApi), 344u);
}

TEST(AbiHeader, MagicSpellsTheEngineName) {
  // Most significant byte first: "BLTABI" then the 16-bit value 1.
  const char expect[] = {'B', 'L', 'T', 'A', 'B', 'I', 0, 1};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(static_cast<char>((BRELT_ACTOR_ABI_MAGIC >> (56 - 8 * i)) & 0xff), expect[i]) << i;
}
