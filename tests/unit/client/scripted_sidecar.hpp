// A sidecar played by the test itself: its program is a launcher whose
// standard streams are two FIFOs of the test's directory, so the test reads
// each request the client sends and answers when it chooses (or never),
// which holds a client at exactly the step it wants.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "sidecar-protocol/frames.hpp"

namespace korvane::client::testing {

// Runs `body` on the runtime while the test thread plays the sidecar.
template <class T>
std::future<T> start(rt::Runtime& runtime, boost::asio::awaitable<T> body) {
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  rt::spawn(runtime.executor(),
            [](boost::asio::awaitable<T> body, std::shared_ptr<std::promise<T>> done) -> boost::asio::awaitable<void> {
              done->set_value(co_await std::move(body));
            }(std::move(body), done))
      .detach();
  return future;
}

// What `start` gave, waited for at most 20 s.
template <class T>
T get(std::future<T>& future) {
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    throw std::runtime_error("the client did not finish");
  return future.get();
}

class ScriptedSidecar {
 public:
  // Files go under `dir`, which the test owns.
  explicit ScriptedSidecar(const std::filesystem::path& dir);
  ~ScriptedSidecar();
  ScriptedSidecar(const ScriptedSidecar&) = delete;
  ScriptedSidecar& operator=(const ScriptedSidecar&) = delete;

  const std::string& program() const { return program_; }

  // The next request of the client; throws when none comes within `limit`
  // or the client's side has closed.
  protocol::RequestFrame next_request(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the client killed this sidecar within `limit` (or before).
  bool killed_within(std::chrono::milliseconds limit = std::chrono::seconds(20));

  void send(const protocol::ProtocolFrame& frame);
  void answer(const protocol::RequestFrame& request, protocol::ResponsePayload payload);

 private:
  // One whole frame, or false at the end of the stream or the limit.
  bool read_frame(protocol::Bytes& frame, std::chrono::steady_clock::time_point until);
  bool read_exact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point until);

  std::filesystem::path pid_file_;
  std::string program_;
  int requests_fd_ = -1;  // what the client writes
  int answers_fd_ = -1;   // what the client reads
};

}  // namespace korvane::client::testing
