// Cooperative cancellation shared by several tasks. Copies share one state;
// `child()` gives a token that is cancelled with its parent (not the reverse).
//
//   auto r = co_await rt::select(token.on_cancelled(), rx.on_recv());
#pragma once

#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <variant>

namespace korvane::rt {

class CancellationToken {
  struct State;

 public:
  class Branch {
   public:
    using value_type = std::monostate;
    explicit Branch(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::optional<value_type> poll(const detail::WaiterPtr& w);

   private:
    std::shared_ptr<State> st_;
    detail::Registration reg_;
  };

  CancellationToken();

  // Thread-safe and idempotent.
  void cancel() const;
  bool is_cancelled() const;
  CancellationToken child() const;

  boost::asio::awaitable<void> cancelled() const;
  Branch on_cancelled() const { return Branch(st_); }

 private:
  explicit CancellationToken(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace korvane::rt
