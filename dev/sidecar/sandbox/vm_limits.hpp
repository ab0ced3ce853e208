// The limits of a VM's creation document that the dev sidecar enforces, read
// from its "limits" → "resources" section. Absent (or unreadable) means
// unlimited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::devsidecar {

struct VmLimits {
  std::optional<std::uint64_t> cpu_count;
  std::optional<std::uint64_t> max_processes;
  std::optional<std::uint64_t> max_open_fds;
  std::optional<std::uint64_t> max_ptys;
  std::optional<std::uint64_t> max_filesystem_bytes;  // for the VM's file store, not the sandbox

  static VmLimits from_create_document(const std::string& json);
};

}  // namespace korvane::devsidecar
