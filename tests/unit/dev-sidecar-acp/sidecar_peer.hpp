// Test equipment: the dev sidecar as a child process, driven frame by frame
// as the host would: a VM is opened, then ACP requests go out and their
// answers, the events and the sidecar's own requests come back, each wait
// bounded so a silent sidecar fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp-protocol/acp_messages.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::devsidecar::testing {

namespace protocol = korvane::protocol;
using namespace korvane::acp;
using namespace std::chrono_literals;

class SidecarPeer {
 public:
  // `env`: extra "NAME=value" entries for the sidecar (and so its agents).
  explicit SidecarPeer(std::vector<std::string> env = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> environment{"KORVANE_SIDECAR_AUTH_TOKEN=test-token"};
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = KORVANE_DEV_SIDECAR_PATH;
    char* argv[] = {path.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  ~SidecarPeer() {
    if (to_ >= 0) ::close(to_);
    // Closing its input ends the sidecar, which ends its agents.
    int status = 0;
    pid_t done = 0;
    korvane::testing::eventually([&] { return (done = ::waitpid(pid_, &status, WNOHANG)) != 0; }, 5s);
    if (done == 0) {
      ADD_FAILURE() << "the dev sidecar did not exit after its input closed";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the dev sidecar ended with status " << status;
    }
    ::close(from_);
  }

  void send(const protocol::ProtocolFrame& frame) {
    auto bytes = codec_.encode(frame);
    ASSERT_TRUE(bytes) << "encode";
    const std::uint8_t* p = bytes->data();
    std::size_t left = bytes->size();
    while (left) {
      long n = ::write(to_, p, left);
      ASSERT_GT(n, 0);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The next frame from the sidecar, or none when nothing comes in time.
  std::optional<protocol::ProtocolFrame> next(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (buffer_.size() >= 4) {
        std::size_t body = std::size_t(buffer_[0]) << 24 | std::size_t(buffer_[1]) << 16 |
                           std::size_t(buffer_[2]) << 8 | buffer_[3];
        if (buffer_.size() >= 4 + body) {
          auto frame = codec_.decode(std::span(buffer_.data(), 4 + body));
          buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(4 + body));
          EXPECT_TRUE(frame) << "the sidecar sent a frame that does not decode";
          if (frame) return std::move(*frame);
          continue;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t chunk[65536];
      long n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }

  // Sends a request and waits for its answer; what comes meanwhile is kept
  // (events) or answered (the sidecar's requests, through `on_request`).
  protocol::ResponsePayload ask(protocol::OwnershipScope scope, protocol::RequestPayload payload,
                                std::chrono::milliseconds limit = 10s) {
    std::int64_t id = next_id_++;
    send(protocol::RequestFrame{protocol::wire::protocol_schema(), id, std::move(scope), std::move(payload)});
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!frame) break;
      if (auto* r = std::get_if<protocol::ResponseFrame>(&*frame); r && r->request_id == id) return r->payload;
      take(*frame);
    }
    ADD_FAILURE() << "no answer to request " << id;
    return protocol::RejectedResponse{"test", "no answer"};
  }

  // Opens a connection, a session and a VM (with the creation document
  // `config`); returns the VM's scope.
  protocol::OwnershipScope open_vm(std::string config = "{}") {
    auto auth = std::get<protocol::AuthenticatedResponse>(
        ask(protocol::ConnectionOwnership{}, protocol::AuthenticateRequest{"test", "test-token", 1, 1}));
    auto session = std::get<protocol::SessionOpenedResponse>(
        ask(protocol::ConnectionOwnership{auth.connection_id}, protocol::OpenSession{}));
    auto vm = std::get<protocol::VmCreatedResponse>(
        ask(protocol::SessionOwnership{auth.connection_id, session.session_id},
            protocol::CreateVmRequest{protocol::GuestRuntimeKind::JavaScript, std::move(config)}));
    return protocol::VmOwnership{auth.connection_id, session.session_id, vm.vm_id};
  }

  // One ACP exchange under a VM scope.
  AcpResponse acp(const protocol::OwnershipScope& vm, const AcpRequest& request, std::chrono::milliseconds limit = 10s) {
    auto answer = ask(vm, *to_envelope(request), limit);
    auto* envelope = std::get_if<protocol::ExtEnvelope>(&answer);
    if (!envelope) {
      ADD_FAILURE() << "not an extension answer: " << protocol::debug_string(answer);
      return AcpErrorResponse{"test", "not an extension answer"};
    }
    EXPECT_TRUE(is_acp(*envelope));
    auto decoded = deserialize<AcpResponse>(envelope->payload);
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded ? *decoded : AcpResponse{AcpErrorResponse{"test", "undecodable"}};
  }

  // Waits until `done` holds of the events seen so far (or the time is up).
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (auto frame = next(left)) take(*frame);
    }
    return true;
  }

  std::vector<AcpEvent> events;  // ACP events, in order of arrival
  // Answers the sidecar's own requests; none leaves a request unanswered.
  std::function<std::optional<AcpCallbackResponse>(const AcpCallback&)> on_request;
  std::vector<AcpCallback> requests;  // the sidecar's ACP requests, in order
  std::map<std::int64_t, protocol::ResponsePayload> stray;  // answers that came while waiting for another

  // The text of the agent_message_chunk updates seen so far.
  std::string message_text() const {
    std::string text;
    for (const auto& e : events) {
      auto* n = std::get_if<AcpSessionNotification>(&e);
      if (!n) continue;
      auto json = nlohmann::json::parse(n->notification);
      const auto& update = json["params"]["update"];
      if (update.value("sessionUpdate", "") == "agent_message_chunk") text += update["content"]["text"];
    }
    return text;
  }

 private:
  void take(const protocol::ProtocolFrame& frame) {
    if (auto* r = std::get_if<protocol::ResponseFrame>(&frame)) {
      stray[r->request_id] = r->payload;
    } else if (auto* e = std::get_if<protocol::EventFrame>(&frame)) {
      auto* envelope = std::get_if<protocol::ExtEnvelope>(&e->payload);
      if (!envelope || !is_acp(*envelope)) return;
      auto decoded = deserialize<AcpEvent>(envelope->payload);
      EXPECT_TRUE(decoded) << decoded.error();
      if (decoded) events.push_back(std::move(*decoded));
    } else if (auto* r = std::get_if<protocol::SidecarRequestFrame>(&frame)) {
      auto* envelope = std::get_if<protocol::ExtEnvelope>(&r->payload);
      ASSERT_TRUE(envelope && is_acp(*envelope));
      auto decoded = deserialize<AcpCallback>(envelope->payload);
      ASSERT_TRUE(decoded) << decoded.error();
      requests.push_back(*decoded);
      auto answer = on_request ? on_request(*decoded) : std::nullopt;
      if (answer)
        send(protocol::SidecarResponseFrame{protocol::wire::protocol_schema(), r->request_id, r->ownership,
                                            *to_envelope(*answer)});
    }
  }

  protocol::WireFrameCodec codec_{16777216};
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::int64_t next_id_ = 1;
};

}  // namespace korvane::devsidecar::testing
