// The development sidecar's protocol server: reads request frames from the
// host, answers each through a table of handlers keyed by request kind, and
// applies the fault switches of DevConfig on the way. One event loop serves
// the host's frames, the guest processes and the answers that FUSE threads
// and fetches wait for; answers that need them come later (deferred).
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <list>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "acp/acp_relay.hpp"
#include "acp/sandbox_spawner.hpp"
#include "files/bridge_fs.hpp"
#include "fetch/guest_fetch.hpp"
#include "files/guest_fs.hpp"
#include "loop/event_loop.hpp"
#include "loop/frame_io.hpp"
#include "sandbox/guest_processes.hpp"
#include "sandbox/vm_limits.hpp"
#include "server/dev_config.hpp"
#include "tools/host_tools.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::devsidecar {

namespace protocol = korvane::protocol;

inline constexpr int kVersion = 4;

// A handler's answer, and frames (events) to send right after it.
struct Reply {
  protocol::ResponsePayload payload;
  std::vector<protocol::ProtocolFrame> then{};
  bool deferred = false;  // answered later (a call served by the host)
};

class Server {
 public:
  // Sends the answer of a deferred request; callable once.
  using Respond = std::function<void(protocol::ResponsePayload)>;
  // Serves extension requests of one namespace (the agent relay is one).
  using ExtHandler = std::function<void(const protocol::RequestFrame&, const protocol::ExtEnvelope&, Respond)>;

  Server(DevConfig config, int in_fd, int out_fd);
  ~Server();
  // Serves until the host closes our input; returns the exit code.
  int run();

  void on_ext(std::string namespace_, ExtHandler handler) { ext_handlers_[std::move(namespace_)] = std::move(handler); }
  EventLoop& loop() { return loop_; }
  // Sends an event under a VM's scope.
  void emit(const std::string& vm_id, protocol::EventPayload payload);

 private:
  // The frame is the decoder's own: a handler may take from its payload.
  using Handler = std::function<Reply(Server&, protocol::RequestFrame&)>;
  struct Vm;
  static constexpr std::size_t kRequestKinds = std::variant_size_v<protocol::RequestPayload>;

  template <class T>
  void on(Reply (Server::*handler)(const protocol::RequestFrame&, T&));

  Reply authenticate(const protocol::RequestFrame&, const protocol::AuthenticateRequest&);
  Reply open_session(const protocol::RequestFrame&, const protocol::OpenSession&);
  Reply create_vm(const protocol::RequestFrame&, const protocol::CreateVmRequest&);
  Reply configure_vm(const protocol::RequestFrame&, const protocol::ConfigureVmRequest&);
  Reply dispose_vm(const protocol::RequestFrame&, const protocol::DisposeVmRequest&);
  Reply provided_commands(const protocol::RequestFrame&, const protocol::GetProvidedCommands&);
  Reply execute(const protocol::RequestFrame&, const protocol::ExecuteRequest&);
  Reply write_stdin(const protocol::RequestFrame&, const protocol::WriteStdinRequest&);
  Reply close_stdin(const protocol::RequestFrame&, const protocol::CloseStdin&);
  Reply kill_process(const protocol::RequestFrame&, const protocol::KillProcess&);
  Reply resize_pty(const protocol::RequestFrame&, const protocol::ResizePtyRequest&);
  Reply ext(const protocol::RequestFrame&, const protocol::ExtEnvelope&);
  Reply guest_fs(const protocol::RequestFrame&, protocol::GuestFilesystemCallRequest&);
  Reply fetch(const protocol::RequestFrame&, const protocol::VmFetchRequest&);
  Reply process_snapshot(const protocol::RequestFrame&, const protocol::GetProcessSnapshot&);
  Reply register_host_callbacks(const protocol::RequestFrame&, const protocol::RegisterHostCallbacksRequest&);

  void handle_request(protocol::RequestFrame& frame);
  // What an answer repeats of its request.
  struct Answering {
    protocol::ProtocolSchema schema;
    std::int64_t request_id;
    protocol::OwnershipScope scope;
    std::string kind;
  };
  void answer(Answering to, protocol::ResponsePayload payload, std::vector<protocol::ProtocolFrame> then,
              std::chrono::milliseconds delay);
  void on_input();
  Respond responder(const protocol::RequestFrame& frame);
  Vm* vm_of(const protocol::RequestFrame& frame);
  std::expected<SandboxConfig, std::string> sandbox_config(Vm& vm);
  std::vector<std::pair<std::string, std::string>> binds(Vm& vm);
  AgentVm agent_vm(const std::string& vm_id);
  void dispose_all();
  void handle_sidecar_response(protocol::SidecarResponseFrame& frame);
  void call_host(const protocol::OwnershipScope& scope);
  void log_request(const protocol::RequestFrame& frame, std::string_view kind);
  void report(std::string name, protocol::TextMap detail);
  std::chrono::milliseconds next_delay();
  Buffer encode(const protocol::ProtocolFrame& frame);
  // Encodes into the connection's retained buffer and writes the frame from
  // it at once; false when it does not fit in a frame.
  bool send_retained(const protocol::ProtocolFrame& frame);
  std::string new_id();

  DevConfig config_;
  int in_fd_;
  Input in_;
  bool input_ended_ = false;
  Output out_;
  EventLoop loop_;
  // File contents travel in frames of megabytes: they are encoded into this
  // one buffer rather than a fresh one per frame. Kept up to 4 MiB (a 1 MiB
  // file's frame, and more); one larger frame's storage is given back after it.
  std::mutex frame_mutex_;  // the agent relay sends from its own thread
  Buffer frame_;
  std::array<Handler, kRequestKinds> handlers_{};
  std::ofstream log_;
  std::mt19937_64 random_{std::random_device{}()};

  // What the host has opened on this connection.
  std::string connection_id_;
  std::set<std::string> sessions_;
  GuestVms guest_vms_;  // each VM's file system, a directory of its own
  std::map<std::string, std::unique_ptr<Vm>> vms_;
  std::map<std::string, ExtHandler, std::less<>> ext_handlers_;
  GuestFetches fetches_{loop_};
  // VMs whose root the host serves: their file calls go to the host.
  BridgeFs bridge_fs_{[this](const protocol::ProtocolFrame& f) { return send_retained(f); }};

  // Toolkits by VM and the guest's tool commands.
  HostTools tools_{loop_,
                   [this](const protocol::ProtocolFrame& f) {
                     auto bytes = encode(f);
                     if (bytes.empty()) return false;
                     out_.send({std::move(bytes)});
                     return true;
                   },
                   KORVANE_GUEST_TOOL_PATH, guest_vms_.base()};

  // Sidecar requests sent to the host, by id (negative), with what the
  // answer must repeat: its kind, the echoed call id and the scope.
  struct Outstanding {
    std::size_t kind;
    std::string call_id;
    protocol::OwnershipScope scope;
  };
  std::map<std::int64_t, Outstanding> outstanding_;
  std::int64_t next_sidecar_request_id_ = -1;

  // Agent sessions: the relay sends from its own thread and flushes itself.
  AcpRelay acp_{[this](const protocol::ProtocolFrame& f) {
                  auto bytes = encode(f);
                  if (bytes.empty()) return false;
                  out_.send({std::move(bytes)});
                  return true;
                },
                [this] { out_.flush(); }, config_.max_frame_bytes ? config_.max_frame_bytes : 16777216u,
                sandbox_spawner(loop_, [this](const std::string& vm) { return agent_vm(vm); }),
                config_.acp_start_timeout};
};

}  // namespace korvane::devsidecar
