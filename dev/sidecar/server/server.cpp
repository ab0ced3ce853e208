#include "server/server.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "fetch/guest_fetch.hpp"
#include "fuse/fuse_root.hpp"
#include "sandbox/provided_commands.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

// GCC 12 sees a moved event variant as uninitialised (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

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

// What the sidecar holds of one VM.
struct Server::Vm {
  std::string id;
  std::string session;
  std::optional<BridgeFs::Root> bridge_root;
  VmLimits limits;  // those of its creation document
  std::unique_ptr<FuseRoot> fuse;  // a host-served root, mounted for the sandbox
  std::unique_ptr<GuestProcesses> processes;  // goes first: its sandbox holds the mount
  std::set<std::uint16_t> loopback_exempt;  // ports a fetch may reach on this machine's loopback
};

namespace {

// The creation document's "loopbackExemptPorts" (ignored when malformed:
// nothing is exempt then).
std::set<std::uint16_t> exempt_ports(const std::string& create_document) {
  std::set<std::uint16_t> out;
  const auto doc = nlohmann::json::parse(create_document, nullptr, false);
  if (!doc.is_object()) return out;
  const auto it = doc.find("loopbackExemptPorts");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& port : *it)
    if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535) out.insert(port.get<std::uint16_t>());
  return out;
}

}  // namespace

template <class T>
void Server::on(Reply (Server::*handler)(const RequestFrame&, T&)) {
  using Payload = std::remove_const_t<T>;
  handlers_[index_of<RequestPayload, Payload>()] = [handler](Server& server, RequestFrame& frame) {
    return (server.*handler)(frame, std::get<Payload>(frame.payload));
  };
}

Server::Server(DevConfig config, int in_fd, int out_fd)
    : config_(std::move(config)), in_fd_(in_fd), in_(in_fd), out_(out_fd) {
  if (!config_.log_path.empty()) log_.open(config_.log_path, std::ios::app);
  on(&Server::authenticate);
  on(&Server::open_session);
  on(&Server::create_vm);
  on(&Server::configure_vm);
  on(&Server::dispose_vm);
  on(&Server::provided_commands);
  on(&Server::execute);
  on(&Server::write_stdin);
  on(&Server::close_stdin);
  on(&Server::kill_process);
  on(&Server::resize_pty);
  on(&Server::ext);
  on(&Server::guest_fs);
  on(&Server::fetch);
  on(&Server::process_snapshot);
  on(&Server::register_host_callbacks);
  on_ext(std::string(korvane::acp::kAcpNamespace), [this](const RequestFrame& frame, const ExtEnvelope& envelope,
                                                         const Respond& respond) {
    if (!vm_of(frame)) return respond(RejectedResponse{"unknown_vm", "no vm"});
    acp_.request(frame, envelope);
  });
}

Server::~Server() { dispose_all(); }

int Server::run() {
  loop_.watch(in_fd_, EPOLLIN, [this](std::uint32_t) { on_input(); });
  while (!input_ended_) {
    out_.flush();  // one write for whatever this round produced
    loop_.run_once(-1);
  }
  loop_.unwatch(in_fd_);
  dispose_all();
  out_.flush();
  return 0;
}

void Server::on_input() {
  // A limit of 0 is only announced (a sidecar that names none); we read
  // with the default.
  const std::uint32_t limit = config_.max_frame_bytes ? config_.max_frame_bytes : 16777216;
  if (!in_.read_some()) {
    input_ended_ = true;
    return;
  }
  WireFrameCodec codec{limit};
  bool too_large = false;
  while (auto bytes = in_.take(limit, too_large)) {
    auto frame = codec.decode(*bytes);
    in_.release_large();
    if (!frame) continue;  // a host bug; the host's own tests see it
    if (auto* request = std::get_if<RequestFrame>(&*frame)) handle_request(*request);
    else if (auto* answer = std::get_if<SidecarResponseFrame>(&*frame)) handle_sidecar_response(*answer);
  }
  if (too_large) input_ended_ = true;
}

// Ends every VM: its processes and sandbox first, then its files.
void Server::dispose_all() {
  for (auto& [id, vm] : vms_) vm->processes.reset();
  vms_.clear();  // each FUSE root goes after its sandbox
}

Server::Respond Server::responder(const RequestFrame& frame) {
  return [this, to = Answering{frame.schema, frame.request_id, frame.ownership,
                               std::string(kind_name(frame.payload))}](ResponsePayload payload) {
    answer(to, std::move(payload), {}, {});
  };
}

Server::Vm* Server::vm_of(const RequestFrame& frame) {
  auto it = vms_.find(ids_of(frame.ownership).vm);
  return it == vms_.end() ? nullptr : it->second.get();
}

void Server::emit(const std::string& vm_id, EventPayload payload) {
  auto it = vms_.find(vm_id);
  if (it == vms_.end()) return;
  out_.send({encode(EventFrame{wire::protocol_schema(), VmOwnership{connection_id_, it->second->session, vm_id},
                               std::move(payload)})});
}

std::vector<std::pair<std::string, std::string>> Server::binds(Vm& vm) {
  auto out = tools_.binds(vm.id);
  out.push_back(dev_agent_bind());
  return out;
}

std::expected<SandboxConfig, std::string> Server::sandbox_config(Vm& vm) {
  GuestRoot* root = guest_vms_.find(vm.id);
  if (!root) return std::unexpected("the VM has no root");
  SandboxConfig config{{}, false, config_.bwrap, config_.sandbox_init, binds(vm)};
  // As root, the guest's root is an unprivileged host user, never this one.
  if (::geteuid() == 0) config.guest_ids.emplace(config_.guest_uid, config_.guest_uid);
  config.limits = vm.limits;
  if (!vm.bridge_root) {
    // The file actions write nothing at or below /etc/korvane; neither may a
    // process. Its directory is made here so that a process cannot make it,
    // and /etc is pinned so that it cannot be renamed away with it.
    const std::string dir = guest_vms_.directory(vm.id);
    std::error_code ignored;
    std::filesystem::create_directories(dir + "/etc/korvane", ignored);
    config.root = dir;
    config.idmap_root = config.guest_ids.has_value();
    config.pinned_dirs.push_back("/etc");
    config.read_only_binds.emplace_back(dir + "/etc/korvane", "/etc/korvane");
    return config;
  }
  if (!vm.fuse) {
    auto call = [this, vm = &vm](std::string op, std::string args, std::function<void(JsBridgeResultResponse)> done) {
      bridge_fs_.call(vm->id, VmOwnership{connection_id_, vm->session, vm->id}, std::move(op), std::move(args),
                      std::move(done));
    };
    FuseRoot::Options options{config_.max_frame_bytes ? config_.max_frame_bytes : 16777216u,
                              vm.bridge_root->read_only, vm.bridge_root->max_filesystem_bytes, vm.bridge_root->view,
                              config.guest_ids ? config.guest_ids->first : 0};
    auto mounted = FuseRoot::mount(guest_vms_.base() + "/" + vm.id + ".root", loop_, std::move(call), std::move(options));
    if (!mounted) return std::unexpected(mounted.error());
    vm.fuse = std::move(*mounted);
  }
  config.root = vm.fuse->mountpoint();
  config.read_only = vm.fuse->read_only();
  config.tmp_in_root = !vm.fuse->read_only();  // one /tmp for processes and file actions
  return config;
}

AgentVm Server::agent_vm(const std::string& vm_id) {
  auto it = vms_.find(vm_id);
  if (it == vms_.end()) return {};
  return {it->second->processes.get()};
}

void Server::handle_request(RequestFrame& frame) {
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
  // The frame's parts go into the answer unless a call to the host still needs them.
  const bool calls_host = config_.call_host.contains(kind);
  if (!reply.deferred)
    answer({std::move(frame.schema), frame.request_id, calls_host ? frame.ownership : std::move(frame.ownership),
            std::string(kind)},
           std::move(reply.payload), std::move(reply.then), next_delay());
  if (calls_host) call_host(frame.ownership);
}

// Every answer, now or deferred, passes the fault switches on its way out.
// Deferred answers are not delayed: they keep their place before the events
// that follow them (a process's output after its start).
void Server::answer(Answering to, ResponsePayload payload, std::vector<ProtocolFrame> then,
                    std::chrono::milliseconds delay) {
  if (config_.wrong_reply.contains(to.kind)) {
    payload = std::holds_alternative<VmDisposedResponse>(payload) ? ResponsePayload{ProvidedCommandsResponse{}}
                                                                   : ResponsePayload{VmDisposedResponse{"wrong-reply"}};
    then.clear();
  }
  std::vector<Buffer> frames;
  if (config_.garbage.contains(to.kind)) frames.push_back({0, 0, 0, 4, 0xff, 0xff, 0xff, 0xff});
  ProtocolFrame response = ResponseFrame{std::move(to.schema), to.request_id, std::move(to.scope), std::move(payload)};
  if (frames.empty() && then.empty() && delay.count() <= 0 && send_retained(response)) return;
  Buffer bytes = encode(response);
  if (bytes.empty()) {
    std::get<ResponseFrame>(response).payload =
        RejectedResponse{"EFBIG", "the answer to " + to.kind + " does not fit in a frame"};
    bytes = encode(response);
  }
  frames.push_back(std::move(bytes));
  for (const auto& f : then) frames.push_back(encode(f));
  out_.send(std::move(frames), delay);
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
  auto state = std::make_unique<Vm>();
  state->id = vm;
  state->session = ids.session;
  state->bridge_root = BridgeFs::bridge_root(request.config);
  state->limits = VmLimits::from_create_document(request.config);
  state->loopback_exempt = exempt_ports(request.config);
  if (state->bridge_root) {
    state->bridge_root->view = VmView::standard(binds(*state), !state->bridge_root->read_only);
    bridge_fs_.add_vm(vm, *state->bridge_root);
  }
  Vm* raw = state.get();
  state->processes = std::make_unique<GuestProcesses>(
      loop_, [this, raw] { return sandbox_config(*raw); },
      [this, vm](EventPayload event) { emit(vm, std::move(event)); });
  vms_.emplace(vm, std::move(state));
  Reply reply{VmCreatedResponse{vm}};
  if (!config_.no_ready) {
    reply.then.push_back(EventFrame{wire::protocol_schema(), VmOwnership{connection_id_, ids.session, vm},
                                    VmLifecycleEvent{VmLifecycleState::Ready}});
  }
  return reply;
}

Reply Server::configure_vm(const RequestFrame& frame, const ConfigureVmRequest& request) {
  if (!vm_of(frame)) return rejected("unknown_vm", "no vm");
  return {VmConfiguredResponse{static_cast<std::uint32_t>(request.mounts.size()),
                               static_cast<std::uint32_t>(request.software.size()), {}, {}}};
}

Reply Server::dispose_vm(const RequestFrame& frame, const DisposeVmRequest&) {
  std::string vm = ids_of(frame.ownership).vm;
  auto it = vms_.find(vm);
  if (it == vms_.end()) return rejected("unknown_vm", "no vm " + vm);
  acp_.dispose_vm(vm);  // its agents end as closed sessions, without exit events
  it->second->processes->end_all();  // each running process reports its exit first
  vms_.erase(it);
  guest_vms_.dispose(vm);
  bridge_fs_.remove_vm(vm);
  tools_.remove_vm(vm);
  return {VmDisposedResponse{vm}};
}

Reply Server::provided_commands(const RequestFrame& frame, const GetProvidedCommands&) {
  if (!vm_of(frame)) return rejected("unknown_vm", "no vm");
  return {ProvidedCommandsResponse{{PackageCommands{"system", sandbox_commands()}}}};
}

Reply Server::execute(const RequestFrame& frame, const ExecuteRequest& request) {
  Vm* vm = vm_of(frame);
  if (!vm) return rejected("unknown_vm", "no vm");
  vm->processes->execute(request, responder(frame));
  return {RejectedResponse{}, {}, true};
}

Reply Server::write_stdin(const RequestFrame& frame, const WriteStdinRequest& request) {
  Vm* vm = vm_of(frame);
  if (!vm) return rejected("unknown_vm", "no vm");
  return {vm->processes->write_stdin(request)};
}

Reply Server::close_stdin(const RequestFrame& frame, const CloseStdin& request) {
  Vm* vm = vm_of(frame);
  if (!vm) return rejected("unknown_vm", "no vm");
  return {vm->processes->close_stdin(request)};
}

Reply Server::kill_process(const RequestFrame& frame, const KillProcess& request) {
  Vm* vm = vm_of(frame);
  if (!vm) return rejected("unknown_vm", "no vm");
  return {vm->processes->kill(request)};
}

Reply Server::resize_pty(const RequestFrame& frame, const ResizePtyRequest& request) {
  Vm* vm = vm_of(frame);
  if (!vm) return rejected("unknown_vm", "no vm");
  return {vm->processes->resize(request)};
}

// Extension requests go to the handler of their namespace.
Reply Server::ext(const RequestFrame& frame, const ExtEnvelope& envelope) {
  auto it = ext_handlers_.find(envelope.namespace_);
  if (it == ext_handlers_.end())
    return rejected("unsupported", "dev sidecar does not support the extension " + envelope.namespace_);
  it->second(frame, envelope, responder(frame));
  return {RejectedResponse{}, {}, true};
}

Reply Server::guest_fs(const RequestFrame& frame, GuestFilesystemCallRequest& request) {
  GuestRoot* root = guest_vms_.find(ids_of(frame.ownership).vm);
  if (!root) return rejected("unknown_vm", "no vm " + ids_of(frame.ownership).vm);
  if (const auto vm = ids_of(frame.ownership).vm; bridge_fs_.serves(vm)) {
    // What processes see through the FUSE root changes with it.
    std::function<void()> finished;
    if (Vm* state = vm_of(frame); state && state->fuse) {
      finished = [this, vm, path = request.path, to = request.destination_path] {
        Vm* state = vms_.contains(vm) ? vms_.at(vm).get() : nullptr;
        if (!state || !state->fuse) return;
        state->fuse->invalidate(path);
        if (to) state->fuse->invalidate(*to);
      };
    }
    // What processes wrote before the call is stored before it runs.
    auto start = [this, frame = RequestFrame{frame.schema, frame.request_id, frame.ownership, {}}, vm,
                  request = std::move(request), finished = std::move(finished)]() mutable {
      if (!bridge_fs_.serves(vm))
        return answer({frame.schema, frame.request_id, frame.ownership, "GuestFilesystemCallRequest"},
                      RejectedResponse{"unknown_vm", "no vm " + vm}, {}, {});
      bridge_fs_.start(frame, std::move(request), vm, std::move(finished));
    };
    if (Vm* state = vm_of(frame); state && state->fuse) state->fuse->before_action(std::move(start));
    else start();
    return {RejectedResponse{}, {}, true};
  }
  return {guest_fs_call(*root, request)};
}

// The exchange runs on this loop, on a socket in the VM's network: a guest
// server may need the loop (its files) to answer.
Reply Server::fetch(const RequestFrame& frame, const VmFetchRequest& request) {
  Vm* vm = vm_of(frame);
  if (!vm) return rejected("unknown_vm", "no vm");
  if (!config_.fetch_reply.empty()) return {VmFetchResponse{config_.fetch_reply}};
  const std::size_t limit = config_.max_frame_bytes ? config_.max_frame_bytes : 16777216u;
  const bool exempt = vm->loopback_exempt.contains(request.port);
  vm->processes->socket_inside(
      AF_INET, SOCK_STREAM,
      [this, request, limit, exempt, respond = responder(frame)](std::expected<UniqueFd, SpawnError> inside) mutable {
        // The VM's own network; this machine's loopback only for a port the
        // VM's configuration exempts (a guest must not reach the host's services).
        std::vector<UniqueFd> sockets;
        if (inside) sockets.push_back(std::move(*inside));
        if (exempt) sockets.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        fetches_.start(std::move(request), limit, std::move(sockets), std::move(respond));
      });
  return {RejectedResponse{}, {}, true};
}

Reply Server::process_snapshot(const RequestFrame& frame, const GetProcessSnapshot&) {
  Vm* vm = vm_of(frame);
  if (!vm) return rejected("unknown_vm", "no vm");
  vm->processes->snapshot(responder(frame));
  return {RejectedResponse{}, {}, true};
}

Reply Server::register_host_callbacks(const RequestFrame& frame, const RegisterHostCallbacksRequest& request) {
  if (!vm_of(frame)) return rejected("unknown_vm", "no vm");
  if (auto error = tools_.register_toolkit(frame.ownership, ids_of(frame.ownership).vm, request); !error.empty())
    return rejected("EIO", error);
  return {HostCallbacksRegisteredResponse{request.name,
                                          static_cast<std::uint32_t>(request.command_aliases.size() +
                                                                     request.registry_command_aliases.size())}};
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

void Server::handle_sidecar_response(SidecarResponseFrame& frame) {
  if (tools_.take_answer(frame) || bridge_fs_.take_answer(frame) || acp_.take_answer(frame)) return;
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

bool Server::send_retained(const ProtocolFrame& frame) {
  constexpr std::size_t kKeptFrame = 4 << 20;
  std::lock_guard lock(frame_mutex_);
  const WireFrameCodec codec{config_.max_frame_bytes ? config_.max_frame_bytes : 16777216u};
  const bool ok = codec.encode_into(frame, frame_).has_value();
  if (ok) out_.send_from(frame_);
  if (frame_.capacity() > kKeptFrame) Buffer().swap(frame_);
  return ok;
}

std::string Server::new_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

}  // namespace korvane::devsidecar
