// The transport's request and write coroutines keep their frames within the
// runtime's recycled blocks: a request costs no frame allocation of its own.
#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/frame_misses.hpp"
#include "transport_fixture.hpp"

namespace korvane::transport::testing {
namespace {

namespace asio = boost::asio;
namespace frame_misses = korvane::testing::frame_misses;

// A frame past the blocks, so the count is seen to move.
asio::awaitable<int> large_frame() {
  std::array<char, 2048> big{};
  big[7] = 3;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return big[7] + big[2047];
}

TEST(FrameSize, RequestsAndWritesFitTheRecycledBlocks) {
  if (!frame_misses::available()) GTEST_SKIP() << "frames are counted in the release build only";
  rt::Runtime runtime{4};
  CapturedLog log;

  const std::uint64_t before_large = frame_misses::count();
  EXPECT_EQ(run(runtime, large_frame()), 3);
  EXPECT_GT(frame_misses::count(), before_large) << "the counter sees a frame past the blocks";

  auto t = start_dev_sidecar(runtime);
  const std::uint64_t misses = run(runtime, [](std::shared_ptr<SidecarTransport> t) -> asio::awaitable<std::uint64_t> {
    VmIds ids = co_await bring_up_vm(*t);
    const std::uint64_t before = frame_misses::count();
    for (int i = 0; i < 200; ++i) {
      protocol::RequestPayload write = stdin_write("p", i % 97);
      auto reply = co_await t->request_wire(ids.scope(), std::move(write));
      if (!reply) throw std::runtime_error(reply.error().message());
    }
    co_return frame_misses::count() - before;
  }(t));
  EXPECT_EQ(misses, 0u);
}

}  // namespace
}  // namespace korvane::transport::testing
