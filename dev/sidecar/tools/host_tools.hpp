// Host tools in the development sidecar: the toolkits a VM registered, and
// the socket through which the guest's `korvane` command (and one
// `korvane-<toolkit>` alias per toolkit) reaches them. Each command run
// becomes one host callback request; its answer goes back to the command.
//
// In the sandbox, /tmp/.korvane/tool is the command and /tmp/.korvane/vm the
// VM's own directory: bin/ (the command's names, links to the tool) and the
// socket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loop/event_loop.hpp"
#include "loop/unique_fd.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::devsidecar {

inline constexpr const char* kGuestToolDir = "/tmp/.korvane";
inline constexpr const char* kGuestToolBin = "/tmp/.korvane/vm/bin";

class HostTools {
 public:
  using Send = std::function<bool(const protocol::ProtocolFrame&)>;

  // `tool_program`: the guest command's host path. Each VM's directory is
  // made in `base` (the sidecar's, which is swept with it).
  HostTools(EventLoop& loop, Send send, std::string tool_program, std::string base);
  ~HostTools();

  // Remembers the toolkit and names its alias; the VM's socket listens from then on.
  std::string register_toolkit(const protocol::OwnershipScope& scope, const std::string& vm_id,
                               const protocol::RegisterHostCallbacksRequest& request);
  // Read-only binds for the VM's sandbox: (host path, guest path).
  std::vector<std::pair<std::string, std::string>> binds(const std::string& vm_id);
  void remove_vm(const std::string& vm_id);
  // True when the answer was one of ours.
  bool take_answer(const protocol::SidecarResponseFrame& frame);

 private:
  struct Connection {
    UniqueFd fd;
    std::string vm_id;
    std::string in;
    std::string out;
    std::size_t written = 0;
  };
  struct VmTools {
    protocol::OwnershipScope scope;
    std::string dir;
    UniqueFd listener;
    std::vector<std::string> toolkits;
  };
  VmTools* ensure_vm(const std::string& vm_id);
  void on_accept(const std::string& vm_id);
  void on_readable(int fd);
  void on_writable(int fd);
  void call_host(Connection& connection);
  void reply(int fd, bool ok, const std::string& text);
  void close_connection(int fd);

  EventLoop& loop_;
  Send send_;
  std::string tool_program_;
  std::string base_;
  std::map<std::string, VmTools> vms_;
  std::map<int, Connection> connections_;
  std::map<std::int64_t, int> outstanding_;  // host request id to connection
  std::int64_t next_id_ = -(std::int64_t{1} << 39);  // below the server's own, above the JS bridge's and the relay's
  std::uint64_t next_invocation_ = 1;
};

}  // namespace korvane::devsidecar
