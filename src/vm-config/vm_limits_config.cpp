/*
 * Binds the shared limits reader and writer to the VM record: stream and in-memory input both go
 * through decode_limits, and both serialize overloads end in write_limits.
 */
#include "vm-config/vm_limits_config.hpp"

namespace korvane::vmconfig {

json::Result<VmLimitsConfig> decode(json::Reader& r, json::Tag<VmLimitsConfig>) {
  return decode_limits<VmLimitsConfig>(r);
}

json::Result<VmLimitsConfig> VmLimitsConfig::deserialize(const nlohmann::json& value) {
  return json::read_in_memory(value, [](json::Reader& r) { return decode_limits<VmLimitsConfig>(r); });
}

void VmLimitsConfig::serialize(json::JsonWriter& w) const { write_limits(w, *this); }

void VmLimitsConfig::serialize(std::string& out) const {
  json::JsonWriter w(out);
  serialize(w);
}

}  // namespace korvane::vmconfig
