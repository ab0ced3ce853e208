// The pool's handles without a sidecar behind them: names, placements, the
// limit of 1024 pools and the reuse of a disposed pool's place.
#include "fixture.hpp"

namespace korvane::client::testing {
namespace {

void release(rt::Runtime& runtime, const std::shared_ptr<KorvaneSidecar>& h, bool held) {
  run(runtime, [](std::shared_ptr<KorvaneSidecar> h, bool held) -> boost::asio::awaitable<int> {
    co_await h->release_vm(held);
    co_return 0;
  }(h, held));
}

TEST(SidecarPool, NamesLimitAndDisposal) {
  rt::Runtime runtime(2);
  const std::size_t before = sidecar::shared_sidecar_pool_len();
  auto dflt = get_shared_sidecar(std::nullopt, "prog-a").value();
  EXPECT_EQ(dflt->id(), "korvane-shared-sidecar:default");
  EXPECT_EQ(std::get<protocol::PlacementShared>(sidecar_wire_placement(*dflt)).pool, "default");
  // A live pool keeps its handle and its program.
  EXPECT_EQ(get_shared_sidecar("default", "prog-b").value(), dflt);
  EXPECT_EQ(dflt->program(), "prog-a");

  auto empty = get_shared_sidecar(std::string(), std::nullopt).value();
  EXPECT_EQ(empty->id(), "korvane-shared-sidecar:");
  EXPECT_FALSE(std::get<protocol::PlacementShared>(empty->placement()).pool.has_value());

  std::vector<std::shared_ptr<KorvaneSidecar>> filled;
  for (std::size_t i = sidecar::shared_sidecar_pool_len(); i < SHARED_SIDECAR_POOL_LIMIT; ++i)
    filled.push_back(get_shared_sidecar("fill-" + std::to_string(i), std::nullopt).value());
  auto over = get_shared_sidecar("one-too-many", std::nullopt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "sidecar error: shared sidecar pool limit exceeded: at most 1024 pools can be cached");
  EXPECT_EQ(sidecar::shared_sidecar_pool_len(), SHARED_SIDECAR_POOL_LIMIT);

  // The last release of a handle without VMs disposes it and frees its place;
  // its count stays at 0.
  release(runtime, dflt, true);
  EXPECT_EQ(dflt->vm_count(), 0u);
  EXPECT_TRUE(dflt->is_disposed());
  auto fresh = get_shared_sidecar("one-too-many", std::nullopt);
  ASSERT_TRUE(fresh.has_value());
  release(runtime, *fresh, false);
  auto again = get_shared_sidecar(std::nullopt, std::nullopt).value();  // a new handle for "default"
  EXPECT_NE(again, dflt);
  EXPECT_EQ(again->vm_count(), 0u);

  for (const auto& h : filled) release(runtime, h, false);
  for (const auto& h : {empty, again}) release(runtime, h, false);
  sidecar::prune_disposed_shared_sidecars();
  EXPECT_EQ(sidecar::shared_sidecar_pool_len(), before);
}

}  // namespace
}  // namespace korvane::client::testing
