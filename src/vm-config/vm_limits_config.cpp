#include "vm-config/vm_limits_config.hpp"

namespace korvane::vmconfig {

#define KORVANE_VM_LIMITS_DECODE(member, key, Stem, LEAVES)                                \
  json::Result<Stem##LimitsConfig> decode(json::Reader& r, json::Tag<Stem##LimitsConfig>) { \
    return decode_limits_section<Stem##LimitsConfig, json::UnknownKeys::Reject>(r);         \
  }
KORVANE_LIMITS_SECTIONS(KORVANE_VM_LIMITS_DECODE, KORVANE_RESOURCE_CONFIG_LEAVES)
#undef KORVANE_VM_LIMITS_DECODE

json::Result<VmLimitsConfig> decode(json::Reader& r, json::Tag<VmLimitsConfig>) {
#define KORVANE_VM_LIMITS_FIELD(member, key, Stem, LEAVES) json::field<&VmLimitsConfig::member>(key),
  static const json::Record<VmLimitsConfig> record{
      "VmLimitsConfig", json::UnknownKeys::Reject,
      {KORVANE_LIMITS_SECTIONS(KORVANE_VM_LIMITS_FIELD, KORVANE_RESOURCE_CONFIG_LEAVES)}};
#undef KORVANE_VM_LIMITS_FIELD
  return json::decode_record(r, record);
}

json::Result<VmLimitsConfig> VmLimitsConfig::deserialize(const nlohmann::json& value) {
  return json::read_in_memory(value, [](json::Reader& r) { return decode(r, json::Tag<VmLimitsConfig>{}); });
}

void VmLimitsConfig::serialize(json::JsonWriter& w) const {
  w.begin_object();
#define KORVANE_VM_LIMITS_WRITE(m, key, Stem, LEAVES) \
  if (m) w.member(key, [&] { write_limits_section(w, *m); });
  KORVANE_LIMITS_SECTIONS(KORVANE_VM_LIMITS_WRITE, KORVANE_RESOURCE_CONFIG_LEAVES)
#undef KORVANE_VM_LIMITS_WRITE
  w.end_object();
}

void VmLimitsConfig::serialize(std::string& out) const {
  json::JsonWriter w(out);
  serialize(w);
}

}  // namespace korvane::vmconfig
