// Bytes read where they lie, beside whatever keeps them alive: a buffer that
// another party handed over (a megabyte file answer) is passed on without a
// copy, and released when the last holder goes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace korvane::util {

class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(std::vector<std::uint8_t> bytes) {  // NOLINT: a vector is held as it is
    if (bytes.empty()) return;
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    view_ = *owned;
    owner_ = std::move(owned);
  }
  // `view` lies in what `owner` keeps alive.
  HeldBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), view_(view) {}

  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }
  std::uint8_t operator[](std::size_t i) const { return view_[i]; }
  std::span<const std::uint8_t> bytes() const { return view_; }
  operator std::span<const std::uint8_t>() const { return view_; }  // NOLINT
  // A copy, for readers that want a vector of their own.
  std::vector<std::uint8_t> to_vec() const { return {view_.begin(), view_.end()}; }

  // The bytes after the first `n` (all of them go when there are fewer).
  void drop_front(std::size_t n) { view_ = view_.subspan(std::min(n, view_.size())); }
  // Lets go of the bytes now rather than when this goes.
  void reset() {
    view_ = {};
    owner_.reset();
  }

  friend bool operator==(const HeldBytes& a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const HeldBytes& a, const std::vector<std::uint8_t>& b) { return a == std::span(b); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> view_;
};

}  // namespace korvane::util
