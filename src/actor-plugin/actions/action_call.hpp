// What an action of the process, shell, cron and session families is handed:
// it decodes its own arguments and answers the request itself, now or from a
// task it leaves on `vars`.
#pragma once

#include <cstdint>

#include "actor-plugin/actions/args.hpp"
#include "actor-plugin/actions/vars.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/vm/actor_vm.hpp"

namespace korvane::plugin::actions {

struct ActionCall {
  const HostCtx& ctx;
  std::uint64_t request_id;
  ArgBytes args;
  vm::ActorVm& vm;
  Vars& vars;
};

}  // namespace korvane::plugin::actions
