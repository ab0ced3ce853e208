#include "client/config/config_json.hpp"

namespace korvane::client {

using json::Presence;
using json::UnknownKeys;

json::Result<PackageJson> decode(json::Reader& r, json::Tag<PackageJson>) {
  static const json::Record<PackageJson> record{
      "PackageJson", UnknownKeys::Reject, {json::field<&PackageJson::package_path>("packagePath", Presence::Required)}};
  return json::decode_record(r, record);
}

json::Result<NativeMountJson> decode(json::Reader& r, json::Tag<NativeMountJson>) {
  static const json::Record<NativeMountJson> record{
      "NativeMountJson", UnknownKeys::Reject,
      {json::field<&NativeMountJson::path>("path", Presence::Required),
       json::field<&NativeMountJson::plugin>("plugin", Presence::Required),
       json::field<&NativeMountJson::read_only>("readOnly")}};
  return json::decode_record(r, record);
}

json::Result<SidecarJson> decode(json::Reader& r, json::Tag<SidecarJson>) {
  static const json::Record<SidecarJson> record{"SidecarJson", UnknownKeys::Reject,
                                                {json::field<&SidecarJson::pool>("pool")}};
  return json::decode_record(r, record);
}

json::Result<KorvaneConfigJson> decode(json::Reader& r, json::Tag<KorvaneConfigJson>) {
  using C = KorvaneConfigJson;
  static const json::Record<C> record{"KorvaneConfigJson",
                                      UnknownKeys::Reject,
                                      {json::field<&C::software>("software"),
                                       json::field<&C::packages>("packages"),
                                       json::field<&C::packages_mount_at>("packagesMountAt"),
                                       json::field<&C::agent_configs>("agentConfigs"),
                                       json::field<&C::additional_instructions>("additionalInstructions"),
                                       json::field<&C::loopback_exempt_ports>("loopbackExemptPorts"),
                                       json::field<&C::allowed_node_builtins>("allowedNodeBuiltins"),
                                       json::field<&C::permissions>("permissions"),
                                       json::field<&C::mounts>("mounts"),
                                       json::field<&C::root_filesystem>("rootFilesystem"),
                                       json::field<&C::limits>("limits"),
                                       json::field<&C::sidecar>("sidecar")}};
  return json::decode_record(r, record);
}

json::Result<KorvaneConfigJson> parse_korvane_config_json(std::string_view text) {
  return json::read_text(text, [](json::Reader& r) { return decode(r, json::Tag<KorvaneConfigJson>{}); });
}

}  // namespace korvane::client
