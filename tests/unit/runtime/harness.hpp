// Helpers for the runtime tests: the shared bounded runners, under the names
// the runtime suites use.
#pragma once

#include "support/block_on.hpp"

namespace korvane::rt::test {

using korvane::testing::block_on;
using korvane::testing::eventually;

}  // namespace korvane::rt::test
