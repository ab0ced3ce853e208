/*
 * Reads the mount plug-in and software records from JSON by giving static field and word tables to
 * the shared json decoders. SoftwareInput's kind field has the enum type, so its spellings come
 * from the word table here.
 */
#include "client/config/config_mounts.hpp"

namespace korvane::client {

using json::Presence;
using json::UnknownKeys;

json::Result<MountPlugin> decode(json::Reader& r, json::Tag<MountPlugin>) {
  static const json::Record<MountPlugin> record{"MountPlugin", UnknownKeys::Skip,
                                                {json::field<&MountPlugin::id>("id", Presence::Required),
                                                 json::field<&MountPlugin::config>("config")}};
  return json::decode_record(r, record);
}

json::Result<SoftwareKind> decode(json::Reader& r, json::Tag<SoftwareKind>) {
  static constexpr std::array<json::Word<SoftwareKind>, 3> words{{{"wasm-commands", SoftwareKind::WasmCommands},
                                                                  {"agent", SoftwareKind::Agent},
                                                                  {"tool", SoftwareKind::Tool}}};
  return json::decode_word(r, words);
}

json::Result<SoftwareInput> decode(json::Reader& r, json::Tag<SoftwareInput>) {
  // Only package is marked Required. A software entry such as {"package":"x"} has no version, and
  // its kind stays at the WasmCommands that SoftwareInput starts with.
  static const json::Record<SoftwareInput> record{
      "SoftwareInput", UnknownKeys::Skip,
      {json::field<&SoftwareInput::package>("package", Presence::Required),
       json::field<&SoftwareInput::version>("version"), json::field<&SoftwareInput::kind>("kind")}};
  return json::decode_record(r, record);
}

}  // namespace korvane::client
