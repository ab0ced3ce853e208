// The host's side of buffer ownership: buffers the host hands to the plug-in
// are tracked until the plug-in releases them, so a leak or a second release
// shows up as a fault instead of heap corruption; buffers the plug-in hands
// over are copied out and released exactly once.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brelt/actor_abi.h"
#include "util/held_bytes.hpp"

namespace korvane::devhost {

using Bytes = std::vector<std::uint8_t>;

// A new host allocation holding `bytes` (the empty buffer for none).
OwnedBuf host_buf(std::span<const std::uint8_t> bytes);
OwnedBuf host_buf(std::string_view text);
// A host buffer of these very bytes, not copied: the vector is kept until
// the plug-in releases the buffer.
OwnedBuf host_buf(Bytes&& bytes);

// Host buffers not yet released by the plug-in, process-wide.
std::size_t host_buffers_live();
// Releases of a pointer that is not a live host buffer (double or foreign).
std::size_t host_buffer_bad_releases();

// Takes a buffer received from the plug-in: copies its `len` bytes and
// releases it through its own free. Appends to `faults` when the record is
// malformed (null data or null free).
Bytes take_plugin_buf(const OwnedBuf* buf, std::vector<std::string>& faults);

// A buffer received from the plug-in, read where it lies and released once,
// when this goes: SQL parameters carry megabytes of file content. Faults as
// take_plugin_buf's; a malformed record reads as empty.
class PluginBuf {
 public:
  PluginBuf(const OwnedBuf* buf, std::vector<std::string>& faults);
  PluginBuf(const PluginBuf&) = delete;
  PluginBuf& operator=(const PluginBuf&) = delete;
  ~PluginBuf();
  std::span<const std::uint8_t> bytes() const;

 private:
  OwnedBuf buf_{};  // free is null when there is nothing to release
};

// Bytes shared without a copy: a vector of ours, or a buffer the plug-in
// handed over, released when the last copy of this goes. Replies carry
// megabytes of file content and are kept as well as handed out.
class SharedBytes : public util::HeldBytes {
 public:
  using util::HeldBytes::HeldBytes;
  // The buffer itself, not copied; faults as take_plugin_buf's.
  static SharedBytes taken(const OwnedBuf* buf, std::vector<std::string>& faults);

  operator Bytes() const { return to_vec(); }  // NOLINT: a copy, for vector readers
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a == b.bytes(); }
  friend bool operator==(const SharedBytes& a, const Bytes& b) { return a == std::span(b); }
};

inline std::string as_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

}  // namespace korvane::devhost
