#include "actor-plugin/actions/software.hpp"

#include <utility>

namespace korvane::plugin::actions {

vm::VmOp<std::vector<client::SoftwareInfoDto>> list_software(vm::ActorVm& vm, const client::KorvaneConfigJson& config) {
  auto listed = client::list_software(config.packages);
  auto provided = co_await vm.provided_commands();
  if (!provided) co_return std::unexpected(std::move(provided.error()));
  for (auto& info : listed)
    if (auto it = provided->find(info.package); it != provided->end()) info.commands = it->second;
  co_return listed;
}

}  // namespace korvane::plugin::actions
