#include "client/processes/process_events.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client::process {

std::optional<ProcessEvents::Next> ProcessEvents::match(transport::WireEvent event) const {
  if (auto* output = std::get_if<protocol::v1::ProcessOutputEvent>(&event.second)) {
    if (output->process_id != wire_id_) return std::nullopt;
    return Output{output->channel == protocol::ProcessOutputChannel::Stderr, std::move(output->chunk)};
  }
  if (auto* exited = std::get_if<protocol::ProcessExitedEvent>(&event.second)) {
    if (exited->process_id != wire_id_) return std::nullopt;
    return Exited{exited->exit_code};
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<ProcessEvents::Exited>> ProcessEvents::ask_snapshot() const {
  auto scope = scope_;
  auto request = protocol::RequestPayload{protocol::GetProcessSnapshot{}};
  auto reply = co_await transport_->request_wire(std::move(scope), std::move(request));
  // Without an answer nothing is known; a closed connection ends the wait anyway.
  if (!reply) co_return std::nullopt;
  const auto* snapshot = std::get_if<protocol::ProcessSnapshotResponse>(&*reply);
  if (!snapshot) co_return std::nullopt;
  for (const auto& entry : snapshot->processes) {
    if (entry.process_id != wire_id_) continue;
    if (entry.status != protocol::ProcessSnapshotStatus::Exited) co_return std::nullopt;
    co_return Exited{entry.exit_code};
  }
  // The sidecar no longer knows it: it has ended and its exit was skipped.
  co_return Exited{};
}

boost::asio::awaitable<ProcessEvents::Next> ProcessEvents::next(std::optional<rt::Clock::time_point> deadline) {
  for (;;) {
    std::expected<transport::WireEvent, rt::BroadcastError> event = std::unexpected(rt::BroadcastError{});
    if (reported_exit_) {
      // The reader publishes every event before the answer read after it, so
      // an exit sent before the snapshot's answer is here by now.
      event = events_.try_recv();
      if (event) {
        auto mine = match(std::move(*event));
        if (mine && std::holds_alternative<Exited>(*mine)) reported_exit_.reset();
        if (mine) co_return std::move(*mine);
        continue;
      }
      if (event.error().lagged()) continue;
      auto ended = std::move(*reported_exit_);
      reported_exit_.reset();
      co_return ended;
    }
    if (lagged_) {
      event = events_.try_recv();
      if (!event && event.error().kind == rt::BroadcastError::Kind::Empty) {
        lagged_ = false;
        reported_exit_ = co_await ask_snapshot();
        continue;
      }
    } else if (deadline) {
      auto first = co_await rt::select_biased(events_.on_recv(), rt::at(*deadline));
      if (first.index() == 1) co_return DeadlinePassed{};
      event = std::move(std::get<0>(first));
    } else {
      event = co_await events_.recv();
    }
    if (!event) {
      if (event.error().closed()) co_return Closed{};
      if (event.error().lagged()) lagged_ = true;
      continue;
    }
    if (auto mine = match(std::move(*event))) co_return std::move(*mine);
  }
}

}  // namespace korvane::client::process
