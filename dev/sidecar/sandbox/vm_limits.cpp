#include "sandbox/vm_limits.hpp"

#include <nlohmann/json.hpp>

namespace korvane::devsidecar {

VmLimits VmLimits::from_create_document(const std::string& json) {
  VmLimits out;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return out;
  const auto limits = doc.find("limits");
  if (limits == doc.end() || !limits->is_object()) return out;
  const auto resources = limits->find("resources");
  if (resources == limits->end() || !resources->is_object()) return out;
  auto leaf = [&](const char* key, std::optional<std::uint64_t>& into) {
    const auto it = resources->find(key);
    if (it != resources->end() && it->is_number_unsigned()) into = it->get<std::uint64_t>();
  };
  leaf("cpuCount", out.cpu_count);
  leaf("maxProcesses", out.max_processes);
  leaf("maxOpenFds", out.max_open_fds);
  leaf("maxPtys", out.max_ptys);
  leaf("maxFilesystemBytes", out.max_filesystem_bytes);
  return out;
}

}  // namespace korvane::devsidecar
