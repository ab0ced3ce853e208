#include "client/core/registries.hpp"

#include "client/core/scopes.hpp"

namespace korvane::client {

std::string vm_registry_key(std::string_view connection_id, std::string_view vm_id) {
  return sidecar_session_key(connection_id, vm_id);
}

// Function-local statics: initialised once, also when tasks race to them,
// and never destroyed (tasks may still look up while the process exits).
ConcurrentRegistry<std::weak_ptr<KorvaneInner>>& vm_records() {
  static auto* r = new ConcurrentRegistry<std::weak_ptr<KorvaneInner>>();
  return *r;
}

ConcurrentRegistry<std::shared_ptr<JsBridgeCallback>>& session_js_bridge_callbacks() {
  static auto* r = new ConcurrentRegistry<std::shared_ptr<JsBridgeCallback>>();
  return *r;
}

}  // namespace korvane::client
