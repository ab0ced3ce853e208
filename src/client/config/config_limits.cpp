#include "client/config/config_limits.hpp"

namespace korvane::client {

#define KORVANE_CLIENT_LIMITS_DECODE(member, key, Stem, LEAVES)                \
  json::Result<Stem##Limits> decode(json::Reader& r, json::Tag<Stem##Limits>) { \
    return vmconfig::decode_limits_section<Stem##Limits, json::UnknownKeys::Skip>(r); \
  }
KORVANE_LIMITS_SECTIONS(KORVANE_CLIENT_LIMITS_DECODE, KORVANE_RESOURCE_LEAVES)
#undef KORVANE_CLIENT_LIMITS_DECODE

json::Result<KorvaneLimits> decode(json::Reader& r, json::Tag<KorvaneLimits>) {
#define KORVANE_CLIENT_LIMITS_FIELD(member, key, Stem, LEAVES) json::field<&KorvaneLimits::member>(key),
  static const json::Record<KorvaneLimits> record{
      "KorvaneLimits", json::UnknownKeys::Skip,
      {KORVANE_LIMITS_SECTIONS(KORVANE_CLIENT_LIMITS_FIELD, KORVANE_RESOURCE_LEAVES)}};
#undef KORVANE_CLIENT_LIMITS_FIELD
  return json::decode_record(r, record);
}

json::Result<nlohmann::json> KorvaneLimits::serialize() const {
  auto out = nlohmann::json::object();
#define KORVANE_CLIENT_LIMITS_WRITE(m, key, Stem, LEAVES) \
  if (m) out[key] = vmconfig::limits_section_to_json(*m);
  KORVANE_LIMITS_SECTIONS(KORVANE_CLIENT_LIMITS_WRITE, KORVANE_RESOURCE_LEAVES)
#undef KORVANE_CLIENT_LIMITS_WRITE
  return out;
}

}  // namespace korvane::client
