// Guest file calls of a VM whose root the host serves (the native "js_bridge"
// root): each call runs the shared steps (file_calls) over the store's JS
// bridge calls, seen as the guest sees the root (view_files); it sends the
// host one bridge call at a time and is resumed by the answer, so the server
// keeps reading frames meanwhile. Ids of these bridge calls come from a range
// of their own, below the server's.
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "files/vm_view.hpp"
#include "sidecar-protocol/frames.hpp"

namespace korvane::devsidecar {

struct BridgeJob;

class BridgeFs {
 public:
  // Sends one frame; false when it cannot be encoded (too large).
  using Send = std::function<bool(protocol::ProtocolFrame)>;
  explicit BridgeFs(Send send);
  ~BridgeFs();  // drops the calls still waiting for the host
  BridgeFs(const BridgeFs&) = delete;
  BridgeFs& operator=(const BridgeFs&) = delete;

  struct Root {
    std::string mount_id;
    bool read_only = false;
    std::uint64_t max_filesystem_bytes = 0;  // the VM's limits.resources, 0: none
    VmView view;                             // what the VM has beyond its store
  };
  // The root when the creation document names a host-served one.
  static std::optional<Root> bridge_root(const std::string& create_document);

  void add_vm(const std::string& vm_id, Root root) { vms_[vm_id] = std::move(root); }
  void remove_vm(const std::string& vm_id) { vms_.erase(vm_id); }
  bool serves(const std::string& vm_id) const { return vms_.contains(vm_id); }

  // Starts serving the call; the answer follows once the host has answered.
  // `finished` runs once the answer has gone.
  void start(const protocol::RequestFrame& frame, protocol::GuestFilesystemCallRequest request,
             const std::string& vm_id, std::function<void()> finished = {});
  // One bridge call of a VM's root, outside any guest file call (the FUSE
  // root's); `done` gets the host's answer, or an error when it cannot go.
  void call(const std::string& vm_id, const protocol::OwnershipScope& scope, std::string op, std::string args,
            std::function<void(protocol::JsBridgeResultResponse)> done);
  // Takes the host's answer when it belongs to one of these calls.
  bool take_answer(protocol::SidecarResponseFrame& frame);

  // Used by the calls' coroutines: sends one bridge call and parks `waiter`
  // until its answer; false when the call could not be sent.
  bool send_call(BridgeJob& job, std::string op, std::string args, std::coroutine_handle<> waiter,
                 protocol::JsBridgeResultResponse* answer);

 private:
  void finish_if_done(BridgeJob& job);

  struct Waiting {
    BridgeJob* job;
    std::coroutine_handle<> waiter;
    protocol::JsBridgeResultResponse* answer;
  };

  Send send_;
  std::map<std::string, Root> vms_;  // vm id to its root
  std::map<BridgeJob*, std::unique_ptr<BridgeJob>> jobs_;
  std::map<std::int64_t, Waiting> waiting_;  // by bridge request id
  std::map<std::int64_t, std::function<void(protocol::JsBridgeResultResponse)>> calls_;
  std::int64_t next_id_ = -(std::int64_t{1} << 40);
};

}  // namespace korvane::devsidecar
