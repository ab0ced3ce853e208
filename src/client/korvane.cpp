#include "client/korvane.hpp"

#include <array>

#include "client/tools/host_callback.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

std::span<const Concern> Korvane::concerns() {
  // Sessions close their terminals' shells at shutdown, so processes come
  // before them (shutdown runs in reverse); cron jobs use both.
  static const std::array<Concern, 4> all{processes_concern(), sessions_concern(), cron_concern(), tools_concern()};
  return all;
}

boost::asio::awaitable<std::expected<Korvane, ClientError>> Korvane::create(KorvaneConfig config,
                                                                            rt::CancellationToken cancel) {
  auto created = co_await Vm::create(std::move(config), concerns(), std::move(cancel));
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return Korvane(std::move(*created));
}

}  // namespace korvane::client
