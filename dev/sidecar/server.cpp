#include "server.hpp"

#include "guest_fetch.hpp"

#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

namespace korvane::devsidecar {
namespace {

using namespace protocol;

template <class V, class T, std::size_t I = 0>
constexpr std::size_t index_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, T>) return I;
  else return index_of<V, T, I + 1>();
}

std::string_view kind_name(const RequestPayload& payload) {
  return std::visit([](const auto& p) { return bare::record_name<std::decay_t<decltype(p)>>(); }, payload);
}

// The connection, session and VM ids a scope names (empty where it has none).
struct ScopeIds {
  std::string connection, session, vm;
};

ScopeIds ids_of(const OwnershipScope& scope) {
  return std::visit(
      [](const auto& s) -> ScopeIds {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ConnectionOwnership>) return {s.connection_id, {}, {}};
        else if constexpr (std::is_same_v<S, SessionOwnership>) return {s.connection_id, s.session_id, {}};
        else return {s.connection_id, s.session_id, s.vm_id};
      },
      scope);
}

Reply rejected(std::string code, std::string message) {
  return {RejectedResponse{std::move(code), std::move(message)}};
}

constexpr std::int64_t kHostCallbackKind = 0, kJsBridgeKind = 1, kExtKind = 2;

}  // namespace

template <class T>
void Server::on(Reply (Server::*handler)(const RequestFrame&, const T&)) {
  handlers_[index_of<RequestPayload, T>()] = [handler](Server& server, const RequestFrame& frame) {
    return (server.*handler)(frame, std::get<T>(frame.payload));
  };
}

Server::Server(DevConfig config, int in_fd, int out_fd)
    : config_(std::move(config)), in_fd_(in_fd), out_(out_fd) {
  if (!config_.log_path.empty()) log_.open(config_.log_path, std::ios::app);
  on(&Server::authenticate);
  on(&Server::open_session);
  on(&Server::create_vm);
  on(&Server::configure_vm);
  on(&Server::dispose_vm);
  on(&Server::provided_commands);
  on(&Server::write_stdin);
  on(&Server::guest_fs);
  on(&Server::fetch);
  on(&Server::process_snapshot);
  on(&Server::ext);
}

int Server::run() {
  // A limit of 0 is only announced (a sidecar that names none); we read
  // with the default.
  const std::uint32_t limit = config_.max_frame_bytes ? config_.max_frame_bytes : 16777216;
  WireFrameCodec codec{limit};
  Input in(in_fd_);
  for (;;) {
    // Answers wait while more requests are already here: one write for a burst.
    if (!in.has_whole_frame()) out_.flush();
    auto bytes = in.next(limit);
    if (!bytes) break;
    auto frame = codec.decode(*bytes);
    if (!frame) continue;  // a host bug; the host's own tests see it
    if (auto* request = std::get_if<RequestFrame>(&*frame)) handle_request(*request);
    else if (auto* answer = std::get_if<SidecarResponseFrame>(&*frame)) handle_sidecar_response(*answer);
  }
  return 0;
}

void Server::handle_request(const RequestFrame& frame) {
  std::string_view kind = kind_name(frame.payload);
  log_request(frame, kind);
  if (config_.unanswered.contains(kind)) return;
  if (config_.exit_on.contains(kind)) {
    // Die halfway through the answer: the host sees a cut frame, then the end.
    Buffer half = encode(ResponseFrame{wire::protocol_schema(), frame.request_id, frame.ownership,
                                       RejectedResponse{"exiting", std::string(kind)}});
    half.resize(4 + (half.size() - 4) / 2);
    out_.send({std::move(half)});
    out_.flush();
    ::_exit(3);
  }
  if (config_.oversized.contains(kind)) {
    std::uint64_t size = std::uint64_t{config_.max_frame_bytes} + 1;
    Buffer prefix{std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size),
                  0, 0, 0, 0};
    out_.send({std::move(prefix)});
    return;
  }

  Reply reply;
  if (config_.reject.contains(kind)) {
    reply = rejected("rejected", "dev sidecar rejects " + std::string(kind));
  } else if (auto& handler = handlers_[frame.payload.index()]) {
    reply = handler(*this, frame);
  } else {
    reply = rejected("unsupported", "dev sidecar does not support " + std::string(kind));
  }
  if (config_.wrong_reply.contains(kind)) {
    reply.payload = std::holds_alternative<VmDisposedResponse>(reply.payload)
                        ? ResponsePayload{ProvidedCommandsResponse{}}
                        : ResponsePayload{VmDisposedResponse{"wrong-reply"}};
    reply.then.clear();
  }
  if (reply.deferred) return;

  std::vector<Buffer> frames;
  if (config_.garbage.contains(kind)) frames.push_back({0, 0, 0, 4, 0xff, 0xff, 0xff, 0xff});
  frames.push_back(encode(ResponseFrame{wire::protocol_schema(), frame.request_id, frame.ownership,
                                        std::move(reply.payload)}));
  for (const auto& then : reply.then) frames.push_back(encode(then));
  out_.send(std::move(frames), next_delay());
  if (config_.call_host.contains(kind)) call_host(frame.ownership);
}

Reply Server::authenticate(const RequestFrame&, const AuthenticateRequest& request) {
  if (request.auth_token != config_.auth_token) return rejected("unauthenticated", "invalid auth token");
  if (connection_id_.empty()) connection_id_ = new_id();
  return {AuthenticatedResponse{new_id(), connection_id_, config_.max_frame_bytes}};
}

Reply Server::open_session(const RequestFrame& frame, const OpenSession&) {
  if (connection_id_.empty() || ids_of(frame.ownership).connection != connection_id_)
    return rejected("unauthenticated", "open_session before authenticate");
  std::string session = new_id();
  sessions_.insert(session);
  return {SessionOpenedResponse{session, connection_id_}};
}

Reply Server::create_vm(const RequestFrame& frame, const CreateVmRequest& request) {
  ScopeIds ids = ids_of(frame.ownership);
  if (!sessions_.contains(ids.session)) return rejected("unknown_session", "no session " + ids.session);
  std::string vm = new_id();
  if (std::string error; !guest_vms_.create(vm, error)) return rejected("EIO", error);
  vms_.insert(vm);
  if (auto root = BridgeFs::bridge_root(request.config)) bridge_fs_.add_vm(vm, *root);
  Reply reply{VmCreatedResponse{vm}};
  if (!config_.no_ready) {
    reply.then.push_back(EventFrame{wire::protocol_schema(), VmOwnership{connection_id_, ids.session, vm},
                                    VmLifecycleEvent{VmLifecycleState::Ready}});
  }
  return reply;
}

Reply Server::configure_vm(const RequestFrame& frame, const ConfigureVmRequest& request) {
  if (!vms_.contains(ids_of(frame.ownership).vm)) return rejected("unknown_vm", "no vm");
  return {VmConfiguredResponse{static_cast<std::uint32_t>(request.mounts.size()),
                               static_cast<std::uint32_t>(request.software.size()), {}, {}}};
}

Reply Server::dispose_vm(const RequestFrame& frame, const DisposeVmRequest&) {
  std::string vm = ids_of(frame.ownership).vm;
  if (!vms_.erase(vm)) return rejected("unknown_vm", "no vm " + vm);
  guest_vms_.dispose(vm);
  bridge_fs_.remove_vm(vm);
  acp_.dispose_vm(vm);
  return {VmDisposedResponse{vm}};
}

Reply Server::provided_commands(const RequestFrame&, const GetProvidedCommands&) {
  return {ProvidedCommandsResponse{}};
}

// No guest processes yet: standard input is taken and dropped, and the
// answer names the process and the byte count, so replies are told apart.
Reply Server::write_stdin(const RequestFrame&, const WriteStdinRequest& request) {
  return {StdinWrittenResponse{request.process_id, request.chunk.size()}};
}

Reply Server::guest_fs(const RequestFrame& frame, const GuestFilesystemCallRequest& request) {
  GuestRoot* root = guest_vms_.find(ids_of(frame.ownership).vm);
  if (!root) return rejected("unknown_vm", "no vm " + ids_of(frame.ownership).vm);
  if (const auto vm = ids_of(frame.ownership).vm; bridge_fs_.serves(vm)) {
    bridge_fs_.start(frame, request, vm);
    return {RejectedResponse{}, {}, true};
  }
  return {guest_fs_call(*root, request)};
}

Reply Server::fetch(const RequestFrame& frame, const VmFetchRequest& request) {
  if (!vms_.contains(ids_of(frame.ownership).vm)) return rejected("unknown_vm", "no vm");
  return {guest_fetch(request, config_.max_frame_bytes ? config_.max_frame_bytes : 16777216u)};
}

// No guest processes yet: the snapshot of a VM is empty.
Reply Server::process_snapshot(const RequestFrame& frame, const GetProcessSnapshot&) {
  if (!vms_.contains(ids_of(frame.ownership).vm)) return rejected("unknown_vm", "no vm");
  return {ProcessSnapshotResponse{}};
}

Reply Server::ext(const RequestFrame& frame, const ExtEnvelope& envelope) {
  if (!korvane::acp::is_acp(envelope)) return rejected("unsupported", "unknown extension namespace " + envelope.namespace_);
  if (!vms_.contains(ids_of(frame.ownership).vm)) return rejected("unknown_vm", "no vm");
  acp_.request(frame, envelope);
  return {RejectedResponse{}, {}, true};
}

// One sidecar request of each kind; each answer is checked when it comes
// (handle_sidecar_response) and the verdict sent back as a named event.
void Server::call_host(const OwnershipScope& scope) {
  OwnershipScope sent = scope;
  if (config_.call_host_foreign) {
    std::visit([](auto& s) { s.connection_id = "foreign-connection"; }, sent);
  }
  std::vector<Buffer> frames;
  auto send = [&](std::size_t kind, std::string call_id, SidecarRequestPayload payload) {
    std::int64_t id = next_sidecar_request_id_--;
    outstanding_[id] = {kind, std::move(call_id), sent};
    frames.push_back(encode(SidecarRequestFrame{wire::protocol_schema(), id, sent, std::move(payload)}));
  };
  std::string invocation = "invocation-" + new_id(), call = "call-" + new_id();
  send(kHostCallbackKind, invocation, HostCallbackRequest{invocation, "dev-tool", R"({"x":1})", 1000});
  send(kJsBridgeKind, call, JsBridgeCallRequest{call, "root", "stat", R"({"path":"/"})"});
  send(kExtKind, "", ExtEnvelope{"dev.korvane.sidecar", {1, 2, 3}});
  out_.send(std::move(frames));
}

void Server::handle_sidecar_response(const SidecarResponseFrame& frame) {
  if (bridge_fs_.take_answer(frame) || acp_.take_answer(frame)) return;
  auto it = outstanding_.find(frame.request_id);
  protocol::TextMap detail{{"request_id", std::to_string(frame.request_id)}};
  std::string problem;
  if (it == outstanding_.end()) {
    problem = "answer to an unknown sidecar request";
  } else {
    const Outstanding& sent = it->second;
    detail["kind"] = std::to_string(sent.kind);
    if (frame.payload.index() != sent.kind) problem = "answer of another kind";
    else if (!(frame.ownership == sent.scope)) problem = "answer under another scope";
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, ExtEnvelope>) {
            detail["namespace"] = p.namespace_;
          } else {
            std::string echoed = [&] {
              if constexpr (std::is_same_v<P, HostCallbackResultResponse>) return p.invocation_id;
              else return p.call_id;
            }();
            if (problem.empty() && echoed != sent.call_id) problem = "answer echoes another call id";
            if (p.result) detail["result"] = *p.result;
            if (p.error) detail["error"] = *p.error;
          }
        },
        frame.payload);
    outstanding_.erase(it);
  }
  detail["ok"] = problem.empty() ? "true" : "false";
  if (!problem.empty()) detail["problem"] = problem;
  report("dev.sidecar_response", std::move(detail));
}

void Server::report(std::string name, TextMap detail) {
  OwnershipScope scope = ConnectionOwnership{connection_id_};
  out_.send({encode(EventFrame{wire::protocol_schema(), scope, NamedEvent{std::move(name), std::move(detail)}})});
}

void Server::log_request(const RequestFrame& frame, std::string_view kind) {
  if (!log_.is_open()) return;
  ScopeIds ids = ids_of(frame.ownership);
  // Never the auth token.
  nlohmann::json line{{"request_id", frame.request_id},
                      {"kind", kind},
                      {"scope", {{"connection_id", ids.connection}, {"session_id", ids.session}, {"vm_id", ids.vm}}}};
  log_ << line.dump() << '\n' << std::flush;
}

std::chrono::milliseconds Server::next_delay() {
  if (config_.delay_max <= config_.delay_min) return config_.delay_min;
  std::uniform_int_distribution<long> pick(config_.delay_min.count(), config_.delay_max.count());
  return std::chrono::milliseconds(pick(random_));
}

Buffer Server::encode(const ProtocolFrame& frame) {
  auto bytes = WireFrameCodec{config_.max_frame_bytes ? config_.max_frame_bytes : 16777216u}.encode(frame);
  return bytes ? std::move(*bytes) : Buffer{};
}

std::string Server::new_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

}  // namespace korvane::devsidecar
