// The single entry point of the actor's 42 actions: picks the action by its
// exact name, decodes its positional arguments, runs it against the VM and
// answers the engine's request once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin/actions/vars.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/vm/actor_vm.hpp"
#include "client/config/config_json.hpp"
#include "util/held_bytes.hpp"

namespace korvane::plugin::actions {

// Completes once the action is answered (or its deferred reply is started).
// The argument bytes are let go of as soon as they are decoded.
boost::asio::awaitable<void> dispatch(const HostCtx& ctx, std::uint64_t request_id, std::string name,
                                      util::HeldBytes args, vm::ActorVm& vm, const client::KorvaneConfigJson& config,
                                      Vars& vars);

// Whether `name` is one of the 42 actions (exact bytes).
bool is_action(std::string_view name);

}  // namespace korvane::plugin::actions
