// The development sidecar's protocol server: reads request frames from the
// host, answers each through a table of handlers keyed by request kind, and
// applies the fault switches of DevConfig on the way.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "acp/acp_relay.hpp"
#include "bridge_fs.hpp"
#include "dev_config.hpp"
#include "frame_io.hpp"
#include "guest_fs.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::devsidecar {

namespace protocol = korvane::protocol;

// A handler's answer, and frames (events) to send right after it.
struct Reply {
  protocol::ResponsePayload payload;
  std::vector<protocol::ProtocolFrame> then{};
  bool deferred = false;  // answered later (a call served by the host)
};

class Server {
 public:
  Server(DevConfig config, int in_fd, int out_fd);
  // Serves until the host closes our input; returns the exit code.
  int run();

 private:
  using Handler = std::function<Reply(Server&, const protocol::RequestFrame&)>;
  static constexpr std::size_t kRequestKinds = std::variant_size_v<protocol::RequestPayload>;

  template <class T>
  void on(Reply (Server::*handler)(const protocol::RequestFrame&, const T&));

  Reply authenticate(const protocol::RequestFrame&, const protocol::AuthenticateRequest&);
  Reply open_session(const protocol::RequestFrame&, const protocol::OpenSession&);
  Reply create_vm(const protocol::RequestFrame&, const protocol::CreateVmRequest&);
  Reply configure_vm(const protocol::RequestFrame&, const protocol::ConfigureVmRequest&);
  Reply dispose_vm(const protocol::RequestFrame&, const protocol::DisposeVmRequest&);
  Reply provided_commands(const protocol::RequestFrame&, const protocol::GetProvidedCommands&);
  Reply write_stdin(const protocol::RequestFrame&, const protocol::WriteStdinRequest&);
  Reply guest_fs(const protocol::RequestFrame&, const protocol::GuestFilesystemCallRequest&);
  Reply fetch(const protocol::RequestFrame&, const protocol::VmFetchRequest&);
  Reply process_snapshot(const protocol::RequestFrame&, const protocol::GetProcessSnapshot&);
  Reply ext(const protocol::RequestFrame&, const protocol::ExtEnvelope&);

  void handle_request(const protocol::RequestFrame& frame);
  void handle_sidecar_response(const protocol::SidecarResponseFrame& frame);
  void call_host(const protocol::OwnershipScope& scope);
  void log_request(const protocol::RequestFrame& frame, std::string_view kind);
  void report(std::string name, protocol::TextMap detail);
  std::chrono::milliseconds next_delay();
  Buffer encode(const protocol::ProtocolFrame& frame);
  std::string new_id();

  DevConfig config_;
  int in_fd_;
  Output out_;
  std::array<Handler, kRequestKinds> handlers_{};
  std::ofstream log_;
  std::mt19937_64 random_{std::random_device{}()};

  // What the host has opened on this connection.
  std::string connection_id_;
  std::set<std::string> sessions_;
  std::set<std::string> vms_;
  GuestVms guest_vms_;  // each VM's file system, a directory of its own
  // VMs whose root the host serves: their file calls go to the host.
  BridgeFs bridge_fs_{[this](const protocol::ProtocolFrame& f) {
    auto bytes = encode(f);
    if (bytes.empty()) return false;
    out_.send({std::move(bytes)});
    return true;
  }};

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
                [this] { out_.flush(); }, config_.max_frame_bytes ? config_.max_frame_bytes : 16777216u};
};

}  // namespace korvane::devsidecar
