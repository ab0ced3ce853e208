// The dev host's loopback HTTP front: actions as JSON, a streamed feed of
// each actor's broadcasts, and preview requests forwarded as HTTP events.
// Actors start on their first request and end on sleep or destroy; the next
// request starts a fresh instance on the same database file.
//
//   GET  /                             the routes, the action names, the dev agent's types
//   POST /actors/{id}/actions/{name}   body: JSON array of arguments
//        200 {"ok": reply} | 422 {"error": text} | 504 {"error": "no answer within N s"}
//   POST /actors/{id}/sleep            POST /actors/{id}/destroy (the database goes too)
//   GET  /actors/{id}/events           text/event-stream, one event per broadcast
//   ANY  /actors/{id}/request/...      the actor's HTTP reply to "/..." (the engine's path)
//   ANY  /actors/{id}/preview/...      the same for "/preview/..."
//
// It serves like a server: a few threads for every connection, time-outs on
// headers, bodies and writes, a connection cap in all and per client
// address, and a status for every request it refuses (400, 413, 431, 501,
// 503). Served instances keep nothing they have handed on and are freed
// once they have ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "dev_host.hpp"

namespace korvane::devhost {

struct FrontOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // Longer than any wait the plug-in bounds itself (a permission question's
  // 120 s): the actor's own time-outs answer first. 0: no limit.
  std::chrono::milliseconds reply_timeout = std::chrono::minutes(15);
  // A request's header must arrive within header_timeout of its first byte
  // (or of the previous reply), its body within body_timeout; a reply must
  // be taken within body_timeout.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // Open connections (feeds included); one more is answered 503 and closed.
  std::size_t max_connections = 256;
  // Open connections of one client address: a few slow clients cannot hold
  // every place.
  std::size_t max_connections_per_address = 64;
  // Nothing larger reaches an actor (the sidecar's frame limit): a larger
  // body is refused with 413 before it is read.
  std::size_t max_body = std::size_t{16} << 20;
  unsigned threads = 2;  // serving every connection
  // One line per request (method, actor, route, status, milliseconds); none when empty.
  std::function<void(std::string_view line)> log{};
  // The lines the actors write to the engine's log (their failures), each
  // as "{id}: text"; none when empty.
  std::function<void(std::string_view line)> actor_log{};
};

// The actions an actor answers, in the order of the reference.
std::span<const std::string_view> action_names();

class HttpFront {
 public:
  HttpFront(DevHost& host, BreltActorFactory* factory, FrontOptions options = {});
  ~HttpFront();  // stop()
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds and starts serving; the port actually bound.
  std::expected<std::uint16_t, std::string> start();
  // Stops accepting, answers what waits, closes every connection and ends
  // the running actors.
  void stop();

  // The running instance of `id`, or null (tests reach its table through it).
  HostInstance* actor(std::string_view id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for ids that may name an actor (and its database file): 1 to 64 of
// letters, digits, "-", "_" and ".", not starting with ".".
bool valid_actor_id(std::string_view id);

}  // namespace korvane::devhost
