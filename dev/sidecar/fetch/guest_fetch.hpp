// Fetches of the development sidecar: one HTTP/1.1 exchange with
// 127.0.0.1:port answers a VmFetchRequest. The exchange itself
// (FetchExchange) is bytes in and bytes out on Beast's serializer and parser;
// GuestFetches runs exchanges on the sidecar's loop, with non-blocking
// sockets, so a guest server that needs the loop (its files) can answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/event_loop.hpp"
#include "loop/unique_fd.hpp"

#include "sidecar-protocol/frames.hpp"

namespace korvane::devsidecar {

// One request and its answer, without I/O.
class FetchExchange {
 public:
  // The answer is cut at `max_bytes` (header and body together).
  FetchExchange(const protocol::VmFetchRequest& request, std::size_t max_bytes);
  ~FetchExchange();
  FetchExchange(const FetchExchange&) = delete;
  FetchExchange& operator=(const FetchExchange&) = delete;

  // The request's bytes, or the rejection of a request that cannot be sent.
  // Taken once.
  std::expected<std::string, protocol::RejectedResponse> take_request();
  // Bytes of the answer as they come. Interim answers (1xx but 101) are
  // skipped. True once the final answer is whole or has failed.
  bool feed(std::string_view bytes);
  // The server closed its side; the answer is decided now.
  void end_of_input();
  // Once decided: a VmFetchResponse or a rejection.
  std::optional<protocol::ResponsePayload> take_answer();

 private:
  struct Parser;
  void new_parser();
  bool decide();
  bool fail(std::string code, std::string message);

  const protocol::VmFetchRequest& request_;
  const std::size_t max_bytes_;
  std::size_t received_ = 0;
  std::string pending_;  // bytes the parser has not taken yet
  std::unique_ptr<Parser> parser_;
  std::optional<protocol::ResponsePayload> answer_;
};

// Exchanges in flight on one loop.
class GuestFetches {
 public:
  using Done = std::function<void(protocol::ResponsePayload)>;
  // `idle` bounds each wait for the server (to connect, take bytes or answer).
  explicit GuestFetches(EventLoop& loop, std::chrono::milliseconds idle = std::chrono::seconds(30));
  ~GuestFetches();  // drops what is in flight, unanswered
  GuestFetches(const GuestFetches&) = delete;
  GuestFetches& operator=(const GuestFetches&) = delete;

  // Runs one exchange: `sockets` are unconnected TCP sockets, tried in order
  // until one connects to 127.0.0.1:port; none that does answers "no server
  // listens on guest port N". `done` runs on the loop, once.
  void start(protocol::VmFetchRequest request, std::size_t max_bytes, std::vector<UniqueFd> sockets, Done done);
  std::size_t in_flight() const { return running_.size(); }

 private:
  struct Run;
  void connect_next(Run& run);
  void on_ready(std::uint64_t id, std::uint32_t events);
  void on_timer(std::uint64_t id);
  void arm(Run& run);
  void finish(std::uint64_t id, protocol::ResponsePayload answer);

  EventLoop& loop_;
  const std::chrono::milliseconds idle_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::unique_ptr<Run>> running_;
};

}  // namespace korvane::devsidecar
