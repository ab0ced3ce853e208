// The owner of one completion from the host: the SendResult the host handed
// to `complete`, whose buffer is ours from then on. Dropping it unread
// releases the buffer, so a completion nobody waits for any more is not leaked.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "actor-plugin-abi/owned_buf.hpp"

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
  // The buffer's bytes (released through into_vec).
  abi::Bytes take_bytes() {
    if (!owned_) return {};
    owned_ = false;
    return abi::owned_buf::into_vec(r_.buf);
  }

 private:
  void release() {
    if (std::exchange(owned_, false)) abi::owned_buf::free_self(r_.buf);
  }
  SendResult r_;
  bool owned_ = false;
};

}  // namespace korvane::plugin
