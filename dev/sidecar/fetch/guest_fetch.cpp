/*
 * Builds the bytes of an HTTP/1.1 request, exchanges them with a server on the loopback address
 * and renders the answer as one JSON text. take_request has to succeed first, because it creates
 * the parser without which feed and end_of_input do nothing. On the loop, start registers a run,
 * connect_next picks a socket, on_ready moves bytes both ways and finish delivers the outcome.
 * Event handlers carry a run's id and look it up in running_, so an event that arrives after the
 * run has ended finds nothing.
 */
#include "fetch/guest_fetch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "util/base64.hpp"

namespace korvane::devsidecar {

using namespace protocol;
namespace http = boost::beast::http;

namespace {

// Passing this limit is a parse error, so decide reports it as EPROTO and not as EFBIG.
constexpr std::size_t header_limit = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters for bytes from 0x80 up: std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The explicit length of 3 keeps the NUL in the set, so a NUL is refused along with CR and LF.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// A JSON string literal of `s`; lone bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view s) {
  // With the default error handler dump would throw on such a byte, and header values reach this
  // point as raw bytes.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The answer's JSON, written by hand: the Base64 body (most of its bytes)
// needs no escaping and goes straight into place.
std::string answer_json(const http::response_header<>& res, std::string_view body, bool drop_transfer_encoding) {
  std::string headers = "[";
  for (const auto& field : res) {
    const std::string name = lower(std::string_view(field.name_string().data(), field.name_string().size()));
    // The parser has already joined the chunks, so this field would describe a framing the body no
    // longer has.
    if (drop_transfer_encoding && name == "transfer-encoding") continue;
    if (headers.size() > 1) headers += ',';
    headers += '[';
    append_json_string(headers, name);
    headers += ',';
    append_json_string(headers, std::string_view(field.value().data(), field.value().size()));
    headers += ']';
  }
  headers += ']';
  const std::string_view reason(res.reason().data(), res.reason().size());
  std::string out;
  // The 64 spare bytes cover the fixed keys, quotes and status, about 50 bytes together. Escapes
  // in the reason can exceed that, and then the string grows.
  out.reserve(headers.size() + reason.size() + util::base64_encoded_size(body.size()) + 64);
  out += "{\"status\":";
  out += std::to_string(res.result_int());
  if (!reason.empty()) {
    out += ",\"statusText\":";
    append_json_string(out, reason);
  }
  out += ",\"headers\":";
  out += headers;
  out += ",\"body\":\"";
  // The offset is kept as a number because resize may move the buffer; a pointer taken before it
  // could dangle.
  const auto at = out.size();
  out.resize(at + util::base64_encoded_size(body.size()));
  util::base64_encode_into(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), out.data() + at);
  out += "\"}";
  return out;
}

}  // namespace

struct FetchExchange::Parser {
  http::response_parser<http::string_body> p;
  // The header as it came: a chunked body's trailers would join its fields.
  std::optional<http::response_header<>> header;

  std::string answer() {
    const auto& head = header ? *header : p.get().base();
    return answer_json(head, p.get().body(), p.chunked());
  }
};

// Keeps a reference to the request, which must outlive the exchange. Run declares its request
// before its exchange, so the exchange is destroyed first.
FetchExchange::FetchExchange(const VmFetchRequest& request, std::size_t max_bytes)
    : request_(request), max_bytes_(max_bytes) {}

// Defined here because unique_ptr needs the complete Parser type to delete it.
FetchExchange::~FetchExchange() = default;

// Checks the parts and then serializes them into one string. A space or line break in the method
// or path would change the shape of the request line, so it is refused before anything is written.
std::expected<std::string, RejectedResponse> FetchExchange::take_request() {
  nlohmann::json headers = nlohmann::json::parse(request_.headers_json, nullptr, false);
  if (headers.is_discarded()) return std::unexpected(RejectedResponse{"EINVAL", "invalid headers_json"});
  if (!headers.is_object()) return std::unexpected(RejectedResponse{"EINVAL", "headers_json is not an object"});
  if (request_.method.empty() || has_line_break(request_.method) || request_.method.find(' ') != std::string::npos ||
      has_line_break(request_.path) || request_.path.find(' ') != std::string::npos)
    return std::unexpected(RejectedResponse{"EINVAL", "the method or path cannot be sent"});
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(request_.method);
  req.target(request_.path);
  bool has_host = false;
  for (const auto& [name, value] : headers.items()) {
    // A value that is not a string is left out without an error: {"x-n": 5} sends no x-n field.
    if (!value.is_string()) continue;
    const std::string n = lower(name);
    // These fields are decided here, not by the caller. A given content-length of 10 over a 4-byte
    // body would leave the server waiting for 6 more bytes.
    if (n == "connection" || n == "content-length" || n == "transfer-encoding") continue;
    if (name.empty() || has_line_break(name) || has_line_break(value.get_ref<const std::string&>()))
      return std::unexpected(RejectedResponse{"EINVAL", "a header cannot be sent: " + name});
    has_host |= n == "host";
    // insert adds where set would replace, so names that differ only in case go out as separate
    // fields.
    req.insert(name, value.get<std::string>());
  }
  if (!has_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(request_.port));
  if (request_.body) {
    auto bytes = util::base64_decode(*request_.body);
    if (!bytes) return std::unexpected(RejectedResponse{"EINVAL", "request body is not Base64"});
    req.body().assign(bytes->begin(), bytes->end());
    req.content_length(req.body().size());
  }
  // One connection carries one exchange. Closing afterwards also lets a server mark the end of a
  // body that has no length.
  req.set(http::field::connection, "close");

  std::string out;
  out.reserve(req.body().size() + 512);
  http::serializer<true, http::string_body> sr(req);
  boost::beast::error_code ec;
  // The serializer hands out its output in pieces. The visitor must consume as many bytes as it
  // copied, or next would offer the same ones again.
  while (!sr.is_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) return std::unexpected(RejectedResponse{"EINVAL", "the request cannot be written: " + ec.message()});
  }
  new_parser();
  return out;
}

void FetchExchange::new_parser() {
  parser_ = std::make_unique<Parser>();
  // Not eager: a put stops at the header's end, so it is kept before any trailer.
  parser_->p.eager(false);
  parser_->p.header_limit(header_limit);
  // Replaces Beast's own default limit. It covers the body alone; feed bounds the whole input.
  parser_->p.body_limit(max_bytes_);
  // An answer to HEAD may state a content-length yet carry no body; without this the parser would
  // wait for those bytes.
  parser_->p.skip(request_.method == "HEAD");
}

// Returns true, meaning decided, so feed and decide can return its result directly.
bool FetchExchange::fail(std::string code, std::string message) {
  answer_ = RejectedResponse{std::move(code), std::move(message)};
  return true;
}

// Counts raw input, including chunk framing and interim answers, since received_ is not reset with
// the parser. Exactly max_bytes_ still passes; one byte more fails. Once an answer is held,
// further bytes are ignored.
bool FetchExchange::feed(std::string_view bytes) {
  if (answer_ || !parser_) return true;
  received_ += bytes.size();
  if (received_ > max_bytes_) return fail("EFBIG", "the guest server's answer is too large");
  pending_.append(bytes);
  return decide();
}

// Drives the parser over pending_ until the answer is decided or more input is needed; what the
// parser did not take stays for the next feed. If "HTTP/1.1 100 Continue" and its blank line
// arrive together with a 200 answer, the first round takes 25 bytes and a fresh parser reads the
// 200 from the rest.
bool FetchExchange::decide() {
  for (;;) {
    boost::beast::error_code ec;
    const auto used = parser_->p.put(boost::asio::buffer(pending_), ec);
    pending_.erase(0, used);
    if (ec == http::error::need_more) return false;
    if (ec == http::error::body_limit) return fail("EFBIG", "the guest server's answer is too large");
    if (ec) return fail("EPROTO", "not an HTTP answer: " + ec.message());
    if (parser_->p.is_header_done()) {
      const auto status = parser_->p.get().result_int();
      // 101 counts as final because the connection changes protocol after it, so no further HTTP
      // answer would follow.
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer: the final one follows on the same connection.
        new_parser();
        continue;
      }
      if (parser_->p.chunked() && !parser_->header) parser_->header.emplace(parser_->p.get().base());
    }
    if (parser_->p.is_done()) {
      answer_ = VmFetchResponse{parser_->answer()};
      return true;
    }
    if (used == 0) return false;
  }
}

// A body with neither length nor chunks is complete when the connection closes, which put_eof
// tells the parser. With a content-length of 100 and 40 bytes received it reports an error, and
// the answer becomes EPROTO.
void FetchExchange::end_of_input() {
  if (answer_ || !parser_) return;
  if (!parser_->p.got_some()) {
    fail("EPROTO", "the guest server closed the connection without answering");
    return;
  }
  boost::beast::error_code ec;
  parser_->p.put_eof(ec);
  if (ec || !parser_->p.is_done()) {
    fail("EPROTO", "not a whole HTTP answer" + (ec ? ": " + ec.message() : std::string()));
    return;
  }
  answer_ = VmFetchResponse{parser_->answer()};
}

std::optional<ResponsePayload> FetchExchange::take_answer() { return std::exchange(answer_, std::nullopt); }

// ---- on the loop -----------------------------------------------------------

struct GuestFetches::Run {
  std::uint64_t id = 0;
  VmFetchRequest request;
  std::unique_ptr<FetchExchange> exchange;
  std::vector<UniqueFd> sockets;  // left to try, in order
  UniqueFd fd;                    // connecting or connected
  UniqueFd timer;
  bool connected = false;
  std::string out;  // request bytes not sent yet
  std::size_t sent = 0;
  Done done;
};

GuestFetches::GuestFetches(EventLoop& loop, std::chrono::milliseconds idle) : loop_(loop), idle_(idle) {}

// The handlers capture this, so they are removed from the loop before the runs and their
// descriptors go.
GuestFetches::~GuestFetches() {
  for (auto& [id, run] : running_) {
    if (run->fd) loop_.unwatch(run->fd.get());
    if (run->timer) loop_.unwatch(run->timer.get());
  }
}

// The done callback can run before start returns: for a request that cannot be sent, a failed
// timer, or when no socket can begin connecting.
void GuestFetches::start(VmFetchRequest request, std::size_t max_bytes, std::vector<UniqueFd> sockets, Done done) {
  auto run = std::make_unique<Run>();
  run->id = next_id_++;
  run->request = std::move(request);
  run->exchange = std::make_unique<FetchExchange>(run->request, max_bytes);
  auto bytes = run->exchange->take_request();
  if (!bytes) return done(std::move(bytes.error()));
  run->out = std::move(*bytes);
  run->request.body.reset();  // sent from `out` now
  run->sockets = std::move(sockets);
  run->done = std::move(done);
  run->timer = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!run->timer) return run->done(RejectedResponse{"EIO", std::string("timerfd: ") + std::strerror(errno)});
  Run& r = *run;
  running_.emplace(r.id, std::move(run));
  loop_.watch(r.timer.get(), EPOLLIN, [this, id = r.id](std::uint32_t) { on_timer(id); });
  connect_next(r);
}

// Restarts a one-shot wait of the full idle time; 1500 ms becomes 1 s and 500000000 ns. An
// all-zero value would disarm the timer, so an idle time of zero waits 1 ns instead.
void GuestFetches::arm(Run& run) {
  itimerspec spec{};
  const auto ms = idle_.count();
  spec.it_value.tv_sec = ms / 1000;
  spec.it_value.tv_nsec = (ms % 1000) * 1000000;
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  ::timerfd_settime(run.timer.get(), 0, &spec, nullptr);
}

void GuestFetches::connect_next(Run& run) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(run.request.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The old socket leaves the loop before the assignment closes it, while its descriptor number
  // still belongs to it.
  if (run.fd) {
    loop_.unwatch(run.fd.get());
    run.fd = UniqueFd();
  }
  while (!run.sockets.empty()) {
    UniqueFd s = std::move(run.sockets.front());
    run.sockets.erase(run.sockets.begin());
    if (!s) continue;
    const int flags = ::fcntl(s.get(), F_GETFL);
    if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) != 0) continue;
    const int rc = ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // EINPROGRESS is the usual result on a non-blocking socket; on_ready reads how the attempt
    // ended.
    if (rc != 0 && errno != EINPROGRESS) continue;
    run.fd = std::move(s);
    run.connected = rc == 0;
    arm(run);
    loop_.watch(run.fd.get(), EPOLLOUT | EPOLLIN | EPOLLRDHUP,
                [this, id = run.id](std::uint32_t events) { on_ready(id, events); });
    return;
  }
  finish(run.id, RejectedResponse{"ECONNREFUSED", "no server listens on guest port " + std::to_string(run.request.port)});
}

void GuestFetches::on_ready(std::uint64_t id, std::uint32_t events) {
  const auto it = running_.find(id);
  if (it == running_.end()) return;
  Run& run = *it->second;
  if (!run.connected) {
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(run.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    // No request bytes have been sent at this point, so the next socket can start from the
    // beginning.
    if (error != 0) return connect_next(run);
    if (!(events & (EPOLLOUT | EPOLLIN))) return;
    run.connected = true;
    arm(run);
  }
  bool progress = false;
  while (run.sent < run.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default ends the process.
    const ssize_t n = ::send(run.fd.get(), run.out.data() + run.sent, run.out.size() - run.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) {
      // The server may have answered and closed before taking everything.
      run.sent = run.out.size();
      break;
    }
    run.sent += static_cast<std::size_t>(n);
    progress = true;
  }
  // The empty check makes this happen once. Swapping frees the request's memory, and the loop no
  // longer watches for writability.
  if (run.sent == run.out.size() && !run.out.empty()) {
    std::string().swap(run.out);
    run.sent = 0;
    loop_.modify(run.fd.get(), EPOLLIN | EPOLLRDHUP);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(run.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    progress = true;
    if (n <= 0) {  // closed, or reset
      // Leaves the exchange decided in either case, so take_answer below has something to return.
      run.exchange->end_of_input();
      break;
    }
    if (run.exchange->feed(std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  if (auto answer = run.exchange->take_answer()) return finish(id, std::move(*answer));
  // Bytes moved, or a connection made, restart the wait, so the limit is on silence and not on the
  // total time.
  if (progress) arm(run);
}

// Also covers a connect that hangs; the sockets still left are then not tried.
void GuestFetches::on_timer(std::uint64_t id) {
  const auto it = running_.find(id);
  if (it == running_.end()) return;
  std::uint64_t expirations = 0;
  (void)!::read(it->second->timer.get(), &expirations, sizeof expirations);
  finish(id, RejectedResponse{"ETIMEDOUT", "the guest server did not answer"});
}

// Takes the run out of running_ first, so in_flight no longer counts it and the callback may start
// another fetch. The callback is moved out and called last.
void GuestFetches::finish(std::uint64_t id, ResponsePayload answer) {
  const auto it = running_.find(id);
  if (it == running_.end()) return;
  std::unique_ptr<Run> run = std::move(it->second);
  running_.erase(it);
  if (run->fd) loop_.unwatch(run->fd.get());
  if (run->timer) loop_.unwatch(run->timer.get());
  auto done = std::move(run->done);
  // The handler that called us may still be on the stack: the run goes after it.
  loop_.post([run = std::shared_ptr<Run>(std::move(run))] {});
  done(std::move(answer));
}

}  // namespace korvane::devsidecar
