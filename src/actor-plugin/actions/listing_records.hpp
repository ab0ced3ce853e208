// How the listMounts and listSoftware entries travel in the plug-in's replies:
// their keys, in the order they are written.
#pragma once

#include <tuple>
#include <type_traits>

#include "actor-plugin-abi/cbor_record.hpp"
#include "client/config/config_listing.hpp"

namespace korvane::client {

constexpr auto record_fields(std::type_identity<SoftwareInfoDto>) {
  using abi::codec::field;
  return std::tuple{field("package", &SoftwareInfoDto::package), field("kind", &SoftwareInfoDto::kind),
                    field("version", &SoftwareInfoDto::version), field("commands", &SoftwareInfoDto::commands)};
}

constexpr auto record_fields(std::type_identity<MountInfoDto>) {
  using abi::codec::field;
  return std::tuple{field("path", &MountInfoDto::path), field("kind", &MountInfoDto::kind),
                    field("config", &MountInfoDto::config), field("readOnly", &MountInfoDto::read_only)};
}

}  // namespace korvane::client
