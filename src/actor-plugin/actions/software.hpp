// listSoftware: the packages that the factory's document names, each with
// the commands that the VM reports for it.
#pragma once

#include <vector>

#include "actor-plugin/actions/listing_records.hpp"
#include "actor-plugin/vm/actor_vm.hpp"
#include "client/config/config_json.hpp"
#include "client/config/config_listing.hpp"

namespace korvane::plugin::actions {

// Fails only when the VM cannot say what it provides; the request is made
// even when no package is configured.
vm::VmOp<std::vector<client::SoftwareInfoDto>> list_software(vm::ActorVm& vm, const client::KorvaneConfigJson& config);

}  // namespace korvane::plugin::actions
