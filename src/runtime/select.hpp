// Waiting for the first of several things: `select` over branches.
// A branch is "wait until ready, then take": polling either takes its value
// now or registers the waiting task, so a branch that loses never takes
// anything. Branches come from the primitives (`rx.on_recv()`,
// `token.on_cancelled()`, `task.on_join()`, `rt::after(5s)`, ...):
//
//   auto r = co_await rt::select(token.on_cancelled(), rx.on_recv());
//   if (r.index() == 1) handle(std::get<1>(std::move(r)));
//
// `select` tries the branches in a random order each time (fair when several
// are ready); `select_biased` in the order given. A cancelled waiting task
// unwinds with boost::system::system_error (operation_aborted), as from every
// wait of the runtime.
#pragma once

#include "runtime/waiter.hpp"

#include <boost/asio/this_coro.hpp>

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace korvane::rt {

template <class B>
concept Branch = std::move_constructible<B> && requires(B& b, const detail::WaiterPtr& w) {
  typename B::value_type;
  { b.poll(w) } -> std::same_as<std::optional<typename B::value_type>>;
};

namespace detail {

template <bool Random, class... B>
boost::asio::awaitable<std::variant<typename B::value_type...>> select_impl(B... branches) {
  using Result = std::variant<typename B::value_type...>;
  constexpr unsigned n = sizeof...(B);
  auto w = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
  auto refs = std::tie(branches...);
  std::optional<Result> out;
  auto poll_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (auto v = std::get<I>(refs).poll(w)) out.emplace(std::in_place_index<I>, std::move(*v));
  };
  for (;;) {
    w->reset();
    unsigned first = Random && n > 1 ? random_below(n) : 0;
    for (unsigned k = 0; k < n && !out; ++k) {
      unsigned i = (first + k) % n;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((i == I ? poll_one(std::integral_constant<std::size_t, I>{}) : void()), ...);
      }(std::index_sequence_for<B...>{});
    }
    if (out) co_return std::move(*out);
    w->prepare_park();
    // Notified already: look again instead of parking behind ourselves on our
    // own strand. A cancelled task still parks, to unwind there.
    if (w->notified()) {
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() == boost::asio::cancellation_type::none) continue;
    }
    co_await park(*w);
  }
}

}  // namespace detail

// Waits for one branch and gives its value.
template <Branch B>
boost::asio::awaitable<typename B::value_type> wait(B branch) {
  auto w = std::make_shared<detail::Waiter>(co_await boost::asio::this_coro::executor);
  for (;;) {
    w->reset();
    if (auto v = branch.poll(w)) co_return std::move(*v);
    w->prepare_park();
    if (w->notified()) {
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() == boost::asio::cancellation_type::none) continue;
    }
    co_await detail::park(*w);
  }
}

template <Branch... B>
  requires(sizeof...(B) > 0)
auto select(B... branches) {
  return detail::select_impl<true>(std::move(branches)...);
}

template <Branch... B>
  requires(sizeof...(B) > 0)
auto select_biased(B... branches) {
  return detail::select_impl<false>(std::move(branches)...);
}

}  // namespace korvane::rt
