#include "client/config/config_limits.hpp"

namespace korvane::client {

json::Result<KorvaneLimits> decode(json::Reader& r, json::Tag<KorvaneLimits>) {
  return vmconfig::decode_limits<KorvaneLimits>(r);
}

json::Result<nlohmann::json> KorvaneLimits::serialize() const { return vmconfig::limits_to_json(*this); }

}  // namespace korvane::client
