// Guest file calls of a VM whose root the host serves (the native "js_bridge"
// root): each call becomes one or more JS bridge calls to the host, and the
// guest call is answered when the host's last answer arrives. Ids of these
// bridge calls come from a range of their own, below the server's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sidecar-protocol/frames.hpp"

namespace korvane::devsidecar {

class BridgeFs {
 public:
  using Send = std::function<void(protocol::ProtocolFrame)>;
  explicit BridgeFs(Send send) : send_(std::move(send)) {}

  // The mount id when the creation document names a host-served root.
  static std::optional<std::string> bridge_root(const std::string& create_document);

  void add_vm(const std::string& vm_id, std::string mount_id) { vms_[vm_id] = std::move(mount_id); }
  void remove_vm(const std::string& vm_id) { vms_.erase(vm_id); }
  bool serves(const std::string& vm_id) const { return vms_.contains(vm_id); }

  // Starts serving the call; the answer follows once the host has answered.
  void start(const protocol::RequestFrame& frame, const protocol::GuestFilesystemCallRequest& request,
             const std::string& vm_id);
  // Takes the host's answer when it belongs to one of these calls.
  bool take_answer(const protocol::SidecarResponseFrame& frame);

  // One step: either the guest call's answer, or a bridge call and what to
  // do with its outcome (a value, or the host's error text).
  using Outcome = std::pair<nlohmann::json, std::optional<std::string>>;
  struct Step {
    std::optional<protocol::ResponsePayload> reply;
    std::string op;
    nlohmann::json args;
    std::function<Step(Outcome)> then;
  };

 private:
  struct Pending {
    protocol::RequestFrame frame;
    std::string mount;
    std::function<Step(Outcome)> then;
  };
  void advance(protocol::RequestFrame frame, std::string mount, Step step);

  Send send_;
  std::map<std::string, std::string> vms_;  // vm id to root mount id
  std::map<std::int64_t, Pending> pending_;
  std::int64_t next_id_ = -(std::int64_t{1} << 40);
};

}  // namespace korvane::devsidecar
