#include "http_front.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine_json.hpp"

namespace korvane::devhost {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr std::size_t body_limit = 256u << 20;
constexpr auto poll_slice = std::chrono::milliseconds(500);
constexpr auto keep_alive_every = std::chrono::seconds(15);

Response json_response(http::status status, const Json& body) {
  Response res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  return res;
}

Response error_response(http::status status, std::string_view text) {
  return json_response(status, Json{{"error", text}});
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Characters that would end a header line or an event-stream field.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n", 0) != std::string_view::npos || s.find('\0') != std::string_view::npos; }

// Headers the front itself decides for the reply it writes.
bool is_framing_header(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
         name == "upgrade";
}

}  // namespace

bool valid_actor_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

struct HttpFront::Impl {
  DevHost& host;
  BreltActorFactory* factory;
  FrontOptions options;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> next_request{1};

  std::mutex actors_mu;
  std::map<std::string, HostInstance*, std::less<>> actors;  // the running instance of each id

  struct Conn {
    explicit Conn(asio::io_context& io) : sock(io) {}
    tcp::socket sock;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex conns_mu;
  std::list<std::unique_ptr<Conn>> conns;  // each socket outlives its thread

  Impl(DevHost& h, BreltActorFactory* f, FrontOptions o) : host(h), factory(f), options(std::move(o)) {}

  // The running instance of `id`, started when there is none.
  HostInstance& ensure_actor(std::string_view id) {
    std::lock_guard lock(actors_mu);
    auto it = actors.find(id);
    if (it != actors.end() && !it->second->wait_exit(Millis(0))) return *it->second;
    HostInstance& fresh = host.run(factory, std::string(id));
    actors[std::string(id)] = &fresh;
    return fresh;
  }

  HostInstance* running_actor(std::string_view id) {
    std::lock_guard lock(actors_mu);
    auto it = actors.find(id);
    return it == actors.end() ? nullptr : it->second;
  }

  // Ends the instance as an engine does with an actor it puts away.
  void end_actor(std::string_view id, HostInstance& instance) {
    {
      std::lock_guard lock(actors_mu);
      auto it = actors.find(id);
      if (it != actors.end() && it->second == &instance) actors.erase(it);
    }
    instance.cancel();
    (void)instance.wait_exit(std::chrono::seconds(30));
  }

  void end_all_actors() {
    std::map<std::string, HostInstance*, std::less<>> running;
    {
      std::lock_guard lock(actors_mu);
      running.swap(actors);
    }
    for (auto& [id, instance] : running) instance->cancel();
    for (auto& [id, instance] : running) (void)instance->wait_exit(std::chrono::seconds(30));
  }

  // The reply to `request_id`; none when time ran out, the instance ended or
  // the front is stopping.
  std::optional<Reply> await_reply(HostInstance& instance, std::uint64_t request_id) {
    const auto until = std::chrono::steady_clock::now() + options.reply_timeout;
    std::optional<Reply> found;
    bool ended = false;
    while (!found && !ended && !stopping && std::chrono::steady_clock::now() < until) {
      instance.wait_for(
          [&](const Records& r) {
            for (const auto& reply : r.replies)
              if (reply.id == request_id) found = reply;
            ended = !r.exits.empty();
            return found || ended;
          },
          poll_slice);
    }
    return found;
  }

  Response no_reply() {
    return error_response(http::status::gateway_timeout,
                          stopping ? "the dev host is stopping" : "the actor did not answer");
  }

  Response action(std::string_view id, std::string_view name, const Request& req) {
    Json args = Json::array();
    if (req.body().find_first_not_of(" \t\r\n") != std::string::npos) {
      args = Json::parse(req.body(), nullptr, false);
      if (args.is_discarded()) return error_response(http::status::bad_request, "the body is not JSON");
    }
    auto cbor = action_args(args);
    if (!cbor) return error_response(http::status::bad_request, cbor.error());
    auto& instance = ensure_actor(id);
    const auto request_id = next_request++;
    instance.push_action(request_id, name, *cbor);
    auto reply = await_reply(instance, request_id);
    if (!reply) return no_reply();
    if (!reply->ok) return error_response(http::status::unprocessable_entity, reply->text());
    return json_response(http::status::ok, Json{{"ok", payload_json(reply->bytes)}});
  }

  Response put_away(std::string_view id, std::uint32_t kind) {
    HostInstance* instance = running_actor(id);
    if (instance == nullptr || instance->wait_exit(Millis(0)))
      return json_response(http::status::ok, Json{{"ok", nullptr}, {"instance", "not running"}});
    const auto request_id = next_request++;
    instance->push_event(kind, request_id);
    auto reply = await_reply(*instance, request_id);
    end_actor(id, *instance);
    if (!reply) return no_reply();
    if (!reply->ok) return error_response(http::status::unprocessable_entity, reply->text());
    return json_response(http::status::ok, Json{{"ok", payload_json(reply->bytes)}, {"instance", "ended"}});
  }

  Response preview(std::string_view id, std::string_view rest, std::string_view query, const Request& req) {
    std::string uri = "/preview" + std::string(rest);
    if (!query.empty()) uri += "?" + std::string(query);
    std::map<std::string, std::string> headers;
    for (const auto& field : req) headers[std::string(field.name_string())] = std::string(field.value());
    auto& instance = ensure_actor(id);
    const auto request_id = next_request++;
    instance.push_event(BRELT_EVENT_HTTP, request_id,
                        http_request_record(std::string(req.method_string()), uri, headers, req.body()));
    auto reply = await_reply(instance, request_id);
    if (!reply) return no_reply();
    if (!reply->ok) return error_response(http::status::bad_gateway, reply->text());
    auto record = read_http_reply(reply->bytes);
    if (!record) return error_response(http::status::bad_gateway, "bad HTTP reply record: " + record.error());
    Response res;
    res.version(11);
    res.result(record->status);
    for (const auto& [name, value] : record->headers)
      if (!is_framing_header(name) && !name.empty() && !has_line_break(name) && !has_line_break(value))
        res.set(name, value);
    res.body() = std::move(record->body);
    return res;
  }

  // Routes one request; the events route streams instead and is not here.
  Response handle(const Request& req, std::string_view path, std::string_view query) {
    const auto segs = split_path(path.substr(1));
    if (path == "/")
      return json_response(http::status::ok,
                           Json{{"routes",
                                 {"POST /actors/{id}/actions/{name}  (body: JSON array of arguments)",
                                  "POST /actors/{id}/sleep", "POST /actors/{id}/destroy", "GET /actors/{id}/events",
                                  "ANY /actors/{id}/preview/{token}/..."}}});
    if (segs.size() < 3 || segs[0] != "actors") return error_response(http::status::not_found, "no such route");
    const auto id = segs[1];
    if (!valid_actor_id(id)) return error_response(http::status::bad_request, "bad actor id");
    const auto kind = segs[2];
    if (kind == "preview") {
      const auto prefix = fmt::format("/actors/{}/preview", id);
      return preview(id, path.substr(prefix.size()), query, req);
    }
    const bool post = req.method() == http::verb::post;
    if (kind == "actions" && segs.size() == 4 && !segs[3].empty()) {
      if (!post) return error_response(http::status::method_not_allowed, "use POST");
      return action(id, segs[3], req);
    }
    if ((kind == "sleep" || kind == "destroy") && segs.size() == 3) {
      if (!post) return error_response(http::status::method_not_allowed, "use POST");
      return put_away(id, kind == "sleep" ? BRELT_EVENT_SLEEP : BRELT_EVENT_DESTROY);
    }
    return error_response(http::status::not_found, "no such route");
  }

  // One server-sent event per broadcast of whichever instance of `id` runs,
  // until the client goes away or the front stops.
  void stream_events(tcp::socket& sock, std::string_view id) {
    beast::error_code ec;
    asio::write(sock,
                asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                              "Cache-Control: no-cache\r\nConnection: close\r\n\r\n")),
                ec);
    const HostInstance* current = nullptr;
    std::size_t seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    while (!ec && !stopping) {
      HostInstance* instance = running_actor(id);
      if (instance != current) {
        current = instance;
        seen = 0;
      }
      std::string out;
      if (instance == nullptr) {
        std::this_thread::sleep_for(poll_slice);  // nothing to wait on until an instance starts
      } else {
        auto fresh = instance->broadcasts_from(seen, poll_slice);
        seen += fresh.size();
        for (auto& b : fresh) {
          Json payload = payload_json(b.payload);
          if (payload.is_array() && payload.size() == 1) payload = payload[0];  // the one event value
          std::string name = b.name;
          std::replace_if(name.begin(), name.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
          out += fmt::format("event: {}\ndata: {}\n\n", name,
                             payload.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        if (fresh.empty() && instance->wait_exit(Millis(0))) std::this_thread::sleep_for(poll_slice);
      }
      const auto now = std::chrono::steady_clock::now();
      if (out.empty() && now - quiet_since >= keep_alive_every) out = ": keep-alive\n\n";  // finds a gone client
      if (out.empty()) continue;
      quiet_since = now;
      asio::write(sock, asio::buffer(out), ec);
    }
  }

  void serve(tcp::socket& sock) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(body_limit);
      http::read(sock, buffer, parser, ec);
      if (ec) break;
      Request req = parser.release();
      const std::string_view target(req.target().data(), req.target().size());
      const auto q = target.find('?');
      const auto path = target.substr(0, q);
      const auto query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
      const auto segs = split_path(path.empty() ? path : path.substr(1));
      if (req.method() == http::verb::get && segs.size() == 3 && segs[0] == "actors" && segs[2] == "events" &&
          valid_actor_id(segs[1])) {
        stream_events(sock, segs[1]);
        break;
      }
      Response res;
      if (path.empty() || path.front() != '/') {
        res = error_response(http::status::bad_request, "the target must be an absolute path");
      } else {
        try {
          res = handle(req, path, query);
        } catch (const std::exception& e) {
          res = error_response(http::status::internal_server_error, e.what());
        }
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(sock, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept_loop() {
    while (!stopping) {
      auto conn = std::make_unique<Conn>(io);
      beast::error_code ec;
      acceptor->accept(conn->sock, ec);
      if (ec || stopping) break;
      std::lock_guard lock(conns_mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      Conn* c = conn.get();
      conns.push_back(std::move(conn));
      c->thread = std::thread([this, c] {
        serve(c->sock);
        c->done = true;
      });
    }
  }

  void close_connections() {
    std::list<std::unique_ptr<Conn>> all;
    {
      std::lock_guard lock(conns_mu);
      for (auto& c : conns)
        if (!c->done) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
      all.swap(conns);
    }
    for (auto& c : all) c->thread.join();
  }
};

HttpFront::HttpFront(DevHost& host, BreltActorFactory* factory, FrontOptions options)
    : impl_(std::make_unique<Impl>(host, factory, std::move(options))) {}

HttpFront::~HttpFront() { stop(); }

std::expected<std::uint16_t, std::string> HttpFront::start() {
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl_->options.address, ec);
  if (ec) return std::unexpected("bad address " + impl_->options.address);
  tcp::acceptor acceptor(impl_->io);
  const tcp::endpoint endpoint(address, impl_->options.port);
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("listen on {}:{}: {}", impl_->options.address, impl_->options.port,
                                             ec.message()));
  const auto port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
  return port;
}

HostInstance* HttpFront::actor(std::string_view id) const { return impl_->running_actor(id); }

void HttpFront::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->acceptor) ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);  // wakes the blocked accept
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->close_connections();
  impl_->end_all_actors();
  beast::error_code ec;
  if (impl_->acceptor) impl_->acceptor->close(ec);
}

}  // namespace korvane::devhost
