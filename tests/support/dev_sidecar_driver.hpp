// Test equipment: one dev sidecar child driven frame by frame over its
// protocol with the project's codec (for its tests and its benchmark). JS bridge calls of a host-served root
// are answered by the real file store over an in-memory SQLite database.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "actor-plugin/persistence/fs_ops.hpp"
#include "support/eventually.hpp"
#include "support/memory_sql.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"
#include "util/base64.hpp"

namespace korvane::devsidecar::testing {

namespace protocol = korvane::protocol;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The file store of one actor, in memory, answering bridge calls at once.
class MemoryStore {
 public:
  // One bridge call, as the actor answers it.
  protocol::JsBridgeResultResponse call(const protocol::JsBridgeCallRequest& request) {
    ++calls;
    if (intercept)
      if (auto answer = intercept(request)) return std::move(*answer);
    boost::asio::io_context io;
    auto args = Json::parse(request.args, nullptr, false);
    auto answer = boost::asio::co_spawn(io, persistence::handle_fs_call(sql_, request.operation, args),
                                        boost::asio::use_future);
    io.run();
    auto result = answer.get();
    protocol::JsBridgeResultResponse out{request.call_id, {}, {}};
    if (!result) out.error = result.error();
    else if (*result) out.result = result->value().dump();
    return out;
  }
  // Content of a stored file, or none.
  std::optional<std::string> file(const std::string& path) {
    auto r = call({"t", "root", "readFile", Json{{"path", path}}.dump()});
    if (!r.result) return std::nullopt;
    auto text = Json::parse(*r.result).get<std::string>();
    auto bytes = util_base64_decode(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  void write(const std::string& path, std::string_view bytes);
  // The names directly under `/` in the store, sorted.
  std::vector<std::string> top_names() {
    auto r = call({"t", "root", "readDirWithTypes", Json{{"path", "/"}}.dump()});
    std::vector<std::string> names;
    if (r.result)
      for (const auto& item : Json::parse(*r.result)) names.push_back(item["name"]);
    std::sort(names.begin(), names.end());
    return names;
  }
  int calls = 0;
  // Answers a call in the store's place when it gives an answer.
  std::function<std::optional<protocol::JsBridgeResultResponse>(const protocol::JsBridgeCallRequest&)> intercept;

 private:
  static std::optional<std::vector<std::uint8_t>> util_base64_decode(const std::string& text);
  korvane::testing::MemorySql sql_;
};

struct Run {
  std::string out, err;
  int code = -1000;
};

class DevSidecar {
 public:
  explicit DevSidecar(std::map<std::string, std::string> env = {});
  ~DevSidecar();
  DevSidecar(const DevSidecar&) = delete;
  DevSidecar& operator=(const DevSidecar&) = delete;

  pid_t pid() const { return pid_; }

  // Authenticates, opens a session and creates a VM (a host-served root
  // when `bridge_root`, read-only when `read_only`), waiting for it to be
  // ready; the VM's scope after.
  // `extra`: more members of the VM creation document (its "limits").
  protocol::OwnershipScope open_vm(bool bridge_root = false, bool read_only = false, const Json& extra = Json::object());

  // Sends a request and waits for its answer, answering bridge calls and
  // keeping events meanwhile.
  protocol::ResponsePayload request(protocol::RequestPayload payload, protocol::OwnershipScope scope,
                                    std::chrono::milliseconds limit = 20s);
  std::int64_t send(protocol::RequestPayload payload, const protocol::OwnershipScope& scope);
  // The next frame within the limit (none when the sidecar is silent or gone).
  std::optional<protocol::ProtocolFrame> next(Clock::time_point deadline);
  // The answer to request `id` (bridge calls answered, events kept).
  std::optional<protocol::ResponsePayload> answer_to(std::int64_t id, Clock::time_point deadline);
  // Waits until `done` holds of the kept events, pumping frames.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

  // Runs a process to its end: its output per stream and its exit code.
  Run exec(const protocol::OwnershipScope& vm, std::string command, std::vector<std::string> args = {},
           protocol::TextMap env = {}, std::optional<std::string> cwd = std::nullopt, std::string stdin_bytes = {});
  // Output and exit of one process id among the kept events (removed).
  Run collect(const std::string& id);
  bool exited(const std::string& id) const;

  std::deque<protocol::EventFrame> events;
  MemoryStore store;
  std::string next_process_id() { return "proc-" + std::to_string(++processes_); }

 private:
  void write_all(const std::vector<std::uint8_t>& bytes);
  void take(protocol::ProtocolFrame frame);
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::int64_t next_id_ = 1;
  std::string connection_, session_;
  int processes_ = 0;
  protocol::WireFrameCodec codec_{64u << 20};
};

// Definitions.
using namespace protocol;


inline std::optional<std::vector<std::uint8_t>> MemoryStore::util_base64_decode(const std::string& text) {
  return util::base64_decode(text);
}

inline void MemoryStore::write(const std::string& path, std::string_view bytes) {
  auto r = call({"t", "root", "writeFile", Json{{"path", path}, {"content", util::base64_encode(bytes)}}.dump()});
  EXPECT_FALSE(r.error) << *r.error;
}

inline DevSidecar::DevSidecar(std::map<std::string, std::string> env) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  env.try_emplace("KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES", std::to_string(64u << 20));
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view var = *e;
    if (!env.contains(std::string(var.substr(0, var.find('='))))) vars.emplace_back(var);  // `env` wins
  }
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  char program[] = KORVANE_DEV_SIDECAR_PATH;
  char* argv[] = {program, nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  ::signal(SIGPIPE, SIG_IGN);
}

inline DevSidecar::~DevSidecar() {
  if (to_ >= 0) ::close(to_);
  // Bounded: the sidecar ends its VMs and goes when its input ends.
  if (pid_ > 0 && korvane::testing::eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) pid_ = -1;
  if (pid_ > 0) {
    ADD_FAILURE() << "the dev sidecar did not end within 10 s of its input";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (from_ >= 0) ::close(from_);
}

inline std::int64_t DevSidecar::send(RequestPayload payload, const OwnershipScope& scope) {
  const auto id = next_id_++;
  auto bytes = codec_.encode(RequestFrame{wire::protocol_schema(), id, scope, std::move(payload)});
  EXPECT_TRUE(bytes.has_value());
  if (bytes) write_all(*bytes);
  return id;
}

// Reads what the sidecar sends while its input is full, as a host does:
// neither side may wait for the other.
inline void DevSidecar::write_all(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    pollfd p[2] = {{to_, POLLOUT, 0}, {from_, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0) {
      ADD_FAILURE() << "the sidecar takes no input";
      return;
    }
    if (p[1].revents & POLLIN) {
      std::uint8_t chunk[1 << 16];
      auto got = ::read(from_, chunk, sizeof chunk);
      if (got > 0) buffer_.insert(buffer_.end(), chunk, chunk + got);
    }
    if (p[0].revents & (POLLERR | POLLHUP)) return;
    if (!(p[0].revents & POLLOUT)) continue;
    auto n = ::write(to_, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 4096));
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

inline std::optional<ProtocolFrame> DevSidecar::next(Clock::time_point deadline) {
  for (;;) {
    if (buffer_.size() >= 4) {
      const std::size_t n = std::size_t{buffer_[0]} << 24 | std::size_t{buffer_[1]} << 16 |
                            std::size_t{buffer_[2]} << 8 | buffer_[3];
      if (buffer_.size() >= n + 4) {
        auto frame = codec_.decode(std::span(buffer_.data(), n + 4));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(n + 4));
        EXPECT_TRUE(frame.has_value());
        if (frame) return std::move(*frame);
        continue;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::uint8_t chunk[1 << 16];
    auto got = ::read(from_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer_.insert(buffer_.end(), chunk, chunk + got);
  }
}

inline std::optional<ResponsePayload> DevSidecar::answer_to(std::int64_t id, Clock::time_point deadline) {
  while (auto frame = next(deadline)) {
    if (auto* r = std::get_if<ResponseFrame>(&*frame); r && r->request_id == id) return std::move(r->payload);
    take(std::move(*frame));
  }
  return std::nullopt;
}

// Keeps an event; answers a bridge call.
inline void DevSidecar::take(ProtocolFrame frame) {
  if (auto* e = std::get_if<EventFrame>(&frame)) events.push_back(std::move(*e));
  if (auto* call = std::get_if<SidecarRequestFrame>(&frame)) {
    if (auto* bridge = std::get_if<JsBridgeCallRequest>(&call->payload)) {
      auto bytes = codec_.encode(SidecarResponseFrame{call->schema, call->request_id, call->ownership,
                                                      store.call(*bridge)});
      if (bytes) write_all(*bytes);
    }
  }
}

inline ResponsePayload DevSidecar::request(RequestPayload payload, OwnershipScope scope, std::chrono::milliseconds limit) {
  auto id = send(std::move(payload), scope);
  auto answer = answer_to(id, Clock::now() + limit);
  if (!answer) {
    ADD_FAILURE() << "no answer within " << limit.count() << " ms";
    return RejectedResponse{"test", "no answer"};
  }
  return std::move(*answer);
}

inline bool DevSidecar::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    // Short waits: `done` may poll by requests of its own.
    if (Clock::now() >= deadline) return false;
    if (auto frame = next(std::min(deadline, Clock::now() + 5ms))) take(std::move(*frame));
  }
  return true;
}

inline OwnershipScope DevSidecar::open_vm(bool bridge_root, bool read_only, const Json& extra) {
  auto auth = request(AuthenticateRequest{"korvane-client", "mudrexa-polint", 1, 1}, connection_scope("client-hint"));
  auto* ok = std::get_if<AuthenticatedResponse>(&auth);
  EXPECT_NE(ok, nullptr);
  if (!ok) return {};
  connection_ = ok->connection_id;
  auto session = request(OpenSession{}, connection_scope(connection_));
  session_ = std::get<SessionOpenedResponse>(session).session_id;
  Json doc = Json::object();
  if (bridge_root)
    doc["nativeRoot"] = {{"plugin", {{"id", "js_bridge"}, {"config", {{"mountId", "korvane-actor-root"}}}}},
                         {"readOnly", read_only}};
  for (const auto& [key, value] : extra.items()) doc[key] = value;
  auto created = request(CreateVmRequest{GuestRuntimeKind{}, doc.dump()}, session_scope(connection_, session_));
  auto* vm = std::get_if<VmCreatedResponse>(&created);
  EXPECT_NE(vm, nullptr);
  if (!vm) return {};
  const std::string id = vm->vm_id;
  pump_until([&] {
    for (auto& e : events)
      if (auto* life = std::get_if<VmLifecycleEvent>(&e.payload); life && life->state == VmLifecycleState::Ready)
        return true;
    return false;
  });
  return vm_scope(connection_, session_, id);
}

inline bool DevSidecar::exited(const std::string& id) const {
  for (auto& e : events)
    if (auto* x = std::get_if<ProcessExitedEvent>(&e.payload); x && x->process_id == id) return true;
  return false;
}

inline Run DevSidecar::collect(const std::string& id) {
  Run run;
  std::deque<EventFrame> rest;
  for (auto& e : events) {
    if (auto* o = std::get_if<v1::ProcessOutputEvent>(&e.payload); o && o->process_id == id) {
      (o->channel == ProcessOutputChannel::Stdout ? run.out : run.err).append(o->chunk.begin(), o->chunk.end());
    } else if (auto* x = std::get_if<ProcessExitedEvent>(&e.payload); x && x->process_id == id) {
      run.code = x->exit_code;
    } else {
      rest.push_back(std::move(e));
    }
  }
  events = std::move(rest);
  return run;
}

inline Run DevSidecar::exec(const OwnershipScope& vm, std::string command, std::vector<std::string> args, TextMap env,
                     std::optional<std::string> cwd, std::string stdin_bytes) {
  const std::string id = next_process_id();
  auto started = request(ExecuteRequest{id, std::move(command), {}, {}, std::move(args), std::move(env), std::move(cwd), {}}, vm);
  if (auto* r = std::get_if<RejectedResponse>(&started)) {
    ADD_FAILURE() << "rejected: " << r->code << " " << r->message;
    return {};
  }
  EXPECT_TRUE(std::holds_alternative<ProcessStartedResponse>(started));
  if (!stdin_bytes.empty()) request(WriteStdinRequest{id, Bytes(stdin_bytes.begin(), stdin_bytes.end())}, vm);
  request(CloseStdin{id}, vm);
  EXPECT_TRUE(pump_until([&] { return exited(id); })) << "no exit of " << id;
  return collect(id);
}

}  // namespace korvane::devsidecar::testing
