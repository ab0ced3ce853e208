// The sessions' part in a VM's creation and shutdown.
#include "client/acp/agent_requests.hpp"
#include "client/acp/sessions.hpp"
#include "client/processes/processes.hpp"

namespace korvane::client {

Concern sessions_concern() {
  return {
      .install = [](KorvaneInner& vm) { vm.concerns.emplace<SessionState>(); },
      .start =
          [](const std::shared_ptr<KorvaneInner>& vm) {
            vm->transport->register_wire_callback(EXT_CALLBACK_KEY, permission_request_callback());
            spawn_acp_event_pump(vm);
          },
      .stop =
          [](const std::shared_ptr<KorvaneInner>& vm) {
            SessionState& state = vm->concerns.get<SessionState>();
            {
              std::lock_guard lock(state.acp_event_pump_mutex);
              if (state.acp_event_pump) {
                state.acp_event_pump->abort();
                state.acp_event_pump.reset();
              }
            }
            // The terminal shells of ACP terminals end with their terminals;
            // other shells are left to their owners.
            const Processes processes{Vm(vm)};
            for (const std::string& shell_id : state.acp_terminals.take_all_shell_ids())
              (void)processes.close_shell(shell_id);
          },
  };
}

}  // namespace korvane::client
