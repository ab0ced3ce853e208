// A prompt of 64 words, answered by the echo agent in 64 chunks: through the
// dev sidecar's ACP relay (frames in, extension events and the answer out),
// beside the same agent driven directly over its standard streams, its floor.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp-protocol/acp_messages.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace {

using namespace korvane;
using Json = nlohmann::json;
// Sets the prompt's word count, the number of updates both benchmarks demand per prompt, and the
// item count behind the reported rate, so the three move together.
constexpr int kChunks = 64;

std::string prompt_text() {
  std::string text;
  for (int i = 0; i < kChunks; ++i) text += "word" + std::to_string(i) + " ";
  return text;
}

// A child process on two pipes; blocking reads of its standard output.
class Child {
 public:
  // Takes argv by value because args holds pointers into these strings, which must stay alive
  // until posix_spawn returns. argv[0] has to be a path, since posix_spawn does not search PATH.
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    // O_CLOEXEC keeps the four original descriptors out of the child; the copies that dup2 makes
    // on 0 and 1 do not carry the flag. Without it the child would hold a write end of its own
    // input and never see end of file there.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // the agent's log lines
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("spawn " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed here, the child's exit leaves no writer on the output pipe, so
    // read returns 0 instead of waiting for more.
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the input first gives the child end of file, SIGTERM then ends it if it is still
  // running, and waitpid collects it so that no zombie is left.
  ~Child() {
    ::close(to_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }
  // A pipe may take only part of the data, so the loop advances by what was accepted until nothing
  // is left.
  void write(const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size) {
      long n = ::write(to_, p, size);
      if (n <= 0) throw std::runtime_error("write");
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  // At least `want` bytes in `buffer` (appended).
  void fill(std::string& buffer, std::size_t want) {
    char chunk[65536];
    // Returns at once when the buffer already holds enough. One read may bring more than was
    // wanted; the surplus stays in the buffer for the caller's next message.
    while (buffer.size() < want) {
      pollfd p{from_, POLLIN, 0};
      // The limit applies to each wait, not to the whole fill, so a child that keeps sending may
      // take longer than 10 s in total.
      if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("no answer within 10 s");
      long n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the child ended");
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// The floor: the agent's JSON-RPC lines, read and parsed by the driver.
class DirectAgent {
 public:
  // The members declared below, child, buffer and id counter, are initialized before this body
  // runs, which lets it use call() for the handshake.
  DirectAgent() : child_({KORVANE_NODE, KORVANE_DEV_AGENT_SCRIPT, "echo"}) {
    call("initialize", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}});
    session_ = call("session/new", {{"cwd", "/"}, {"mcpServers", Json::array()}})["result"]["sessionId"];
  }
  // The answer, after counting the updates that came before it.
  Json call(const std::string& method, Json params, int* updates = nullptr) {
    std::int64_t id = next_id_++;
    std::string line = Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
    line += '\n';
    child_.write(line.data(), line.size());
    for (;;) {
      // Asks for one byte more than is buffered, which forces at least one read each time no
      // complete line is present.
      std::size_t nl;
      while ((nl = buffer_.find('\n')) == std::string::npos) child_.fill(buffer_, buffer_.size() + 1);
      // The view points into buffer_, so the line is parsed before the erase; the resulting Json
      // owns its data.
      Json message = Json::parse(std::string_view(buffer_).substr(0, nl));
      buffer_.erase(0, nl + 1);
      // Messages with another id, or with none, fall through to the update count and are then
      // dropped.
      if (message.contains("id") && message["id"] == id) return message;
      if (updates && message.value("method", "") == "session/update") ++*updates;
    }
  }
  std::string session_;

 private:
  Child child_;
  std::string buffer_;
  std::int64_t next_id_ = 1;
};

// Through the relay: frames to the dev sidecar, ACP events and answers back.
class RelayedAgent {
 public:
  // Each answer supplies an id that the next request's ownership needs: connection, then session,
  // then VM. A reply of another type makes std::get throw, so the benchmark stops here instead of
  // timing a broken setup.
  RelayedAgent() : child_({KORVANE_DEV_SIDECAR_PATH}) {
    auto auth = std::get<protocol::AuthenticatedResponse>(
        ask(protocol::ConnectionOwnership{}, protocol::AuthenticateRequest{"bench", "mudrexa-polint", 1, 1}));
    auto session = std::get<protocol::SessionOpenedResponse>(
        ask(protocol::ConnectionOwnership{auth.connection_id}, protocol::OpenSession{}));
    auto vm = std::get<protocol::VmCreatedResponse>(
        ask(protocol::SessionOwnership{auth.connection_id, session.session_id},
            protocol::CreateVmRequest{protocol::GuestRuntimeKind::JavaScript, "{}"}));
    vm_ = protocol::VmOwnership{auth.connection_id, session.session_id, vm.vm_id};
    acp::AcpCreateSessionRequest create{.agent_type = "echo", .cwd = "/", .client_capabilities = "{}",
                                        .mcp_servers = "[]"};
    session_ = std::get<acp::AcpSessionCreatedResponse>(acp(create)).session_id;
  }
  // Sends the request as an extension envelope under the VM's ownership and unwraps the answer's
  // payload, passing the update counter on to ask().
  acp::AcpResponse acp(const acp::AcpRequest& request, int* updates = nullptr) {
    auto answer = ask(vm_, *acp::to_envelope(request), updates);
    return *acp::deserialize<acp::AcpResponse>(std::get<protocol::ExtEnvelope>(answer).payload);
  }
  std::string session_;

 private:
  // Sends one frame, then reads frames until the response with the same id arrives. Events met on
  // the way are counted only if the caller passed a counter; other frames are discarded.
  protocol::ResponsePayload ask(protocol::OwnershipScope scope, protocol::RequestPayload payload,
                                int* updates = nullptr) {
    std::int64_t id = next_id_++;
    auto bytes = *codec_.encode(protocol::RequestFrame{protocol::wire::protocol_schema(), id, scope, std::move(payload)});
    child_.write(bytes.data(), bytes.size());
    for (;;) {
      child_.fill(buffer_, 4);
      // The first four bytes give the body length, high byte first: 00 00 01 02 means 258, so the
      // frame takes 262 bytes. The casts to uint8_t stop bytes of 0x80 and above from being
      // sign-extended where char is signed.
      std::size_t body = std::size_t(std::uint8_t(buffer_[0])) << 24 | std::size_t(std::uint8_t(buffer_[1])) << 16 |
                         std::size_t(std::uint8_t(buffer_[2])) << 8 | std::uint8_t(buffer_[3]);
      child_.fill(buffer_, 4 + body);
      // The decoder is given the length prefix together with the body, in the same form that
      // encode() produced for sending.
      auto frame = *codec_.decode(std::span(reinterpret_cast<const std::uint8_t*>(buffer_.data()), 4 + body));
      buffer_.erase(0, 4 + body);
      if (auto* r = std::get_if<protocol::ResponseFrame>(&frame); r && r->request_id == id) return r->payload;
      if (auto* e = std::get_if<protocol::EventFrame>(&frame); e && updates) {
        auto event = acp::deserialize<acp::AcpEvent>(std::get<protocol::ExtEnvelope>(e->payload).payload);
        if (event && std::holds_alternative<acp::AcpSessionNotification>(*event)) ++*updates;
      }
    }
  }
  Child child_;
  protocol::WireFrameCodec codec_{16777216};
  protocol::OwnershipScope vm_;
  std::string buffer_;
  std::int64_t next_id_ = 1;
};

// The prompt is an array holding a single text block; both benchmarks use it, so both send the
// same words.
Json prompt_params(const std::string& session) {
  return {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", prompt_text()}}}}};
}

// The child is started and its session opened before the loop, so the timing covers only the
// prompt exchange, including building and parsing the JSON.
void BM_PromptDirect(benchmark::State& state) {
  DirectAgent agent;
  Json params = prompt_params(agent.session_);
  for (auto _ : state) {
    int updates = 0;
    auto answer = agent.call("session/prompt", params, &updates);
    if (updates != kChunks) state.SkipWithError("wrong number of updates");
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
// Real time is used because the agent works in another process, whose CPU time would not show up
// in this thread's.
BENCHMARK(BM_PromptDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PromptThroughRelay(benchmark::State& state) {
  RelayedAgent agent;
  // The parameters are serialized to a string once, outside the timing; wrapping them in an
  // envelope and a frame is repeated in each iteration.
  acp::AcpSessionRequest request{agent.session_, "session/prompt", prompt_params(agent.session_).dump()};
  for (auto _ : state) {
    int updates = 0;
    auto answer = agent.acp(request, &updates);
    if (updates != kChunks || !std::holds_alternative<acp::AcpSessionRpcResponse>(answer))
      state.SkipWithError("wrong answer or number of updates");
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_PromptThroughRelay)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
