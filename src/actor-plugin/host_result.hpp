// The owner of one completion from the host: the SendResult the host handed
// to `complete`, whose buffer is ours from then on. Dropping it unread
// releases the buffer, so a completion nobody waits for any more is not leaked.
// Its bytes are read where the host put them: a file's content is not copied.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "actor-plugin-abi/owned_buf.hpp"
#include "util/held_bytes.hpp"

namespace korvane::plugin {

class HostResult {
 public:
  // {status 4, empty buffer}: the channel closed without a result.
  HostResult() : r_{BRELT_STATUS_CLOSED, 0, abi::owned_buf::empty()} {}
  explicit HostResult(const SendResult& r) : r_(r), owned_(true) {}
  HostResult(HostResult&& o) noexcept : r_(o.r_), owned_(std::exchange(o.owned_, false)) {}
  HostResult& operator=(HostResult&& o) noexcept {
    if (this != &o) {
      release();
      r_ = o.r_;
      owned_ = std::exchange(o.owned_, false);
    }
    return *this;
  }
  ~HostResult() { release(); }

  std::uint32_t status() const { return r_.status; }
  // The buffer's bytes where they lie, while this owns them (cap 0 reads as empty).
  std::span<const std::uint8_t> bytes() const {
    if (!owned_ || r_.buf.cap == 0 || r_.buf.len == 0 || r_.buf.data == nullptr) return {};
    return {r_.buf.data, static_cast<std::size_t>(r_.buf.len)};
  }
  // The bytes with this as their owner: the buffer goes when the last holder does.
  static util::HeldBytes hold(HostResult result) {
    if (result.bytes().empty()) return {};
    auto owner = std::make_shared<HostResult>(std::move(result));
    const auto view = owner->bytes();
    return util::HeldBytes(std::move(owner), view);
  }

 private:
  void release() {
    if (std::exchange(owned_, false)) abi::owned_buf::free_self(r_.buf);
  }
  SendResult r_;
  bool owned_ = false;
};

}  // namespace korvane::plugin
