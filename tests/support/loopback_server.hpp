// An HTTP/1.1 server on a free loopback port, standing in for a server the
// guest runs: one request per connection, answered by the test's handler,
// every request kept for the test to look at.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::testing {

// A TCP socket bound to a free loopback port, and the port (0 when it could
// not be bound).
inline int bind_loopback(std::uint16_t& port) {
  // Callers test the port, not the descriptor, to learn whether the bind worked.
  port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, which asks the kernel to pick a free port; getsockname then reads back which
  // one it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The descriptor is returned even after a failed bind, so closing it is up to the caller either
  // way.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fd;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

struct SeenRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // Compares exactly, so ask for the name in lower case. The first of several equal headers wins,
  // and an absent header gives the same empty string as an empty one.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
};

// One thread accepts and answers connections in turn, and the handler runs on that thread. State
// the handler shares with the test body therefore needs its own synchronisation, and a handler
// that blocks holds up later connections and the destructor.
class LoopbackServer {
 public:
  // The whole response: status line, headers and body.
  using Handler = std::function<std::string(const SeenRequest&)>;

  // Adds Content-Length and Connection itself, so `headers` should hold neither. A body of "ok"
  // gives "Content-Length: 2".
  static std::string response(std::string status, std::vector<std::pair<std::string, std::string>> headers,
                              std::string body) {
    std::string out = "HTTP/1.1 " + status + "\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = bind_loopback(port_);
    // On failure port() reports 0 and no thread is started, which is why the destructor checks
    // joinable().
    if (port_ == 0 || ::listen(fd_, 16) != 0) {
      port_ = 0;
      return;
    }
    // Started in the constructor's body, when the mutex and the request list declared after
    // thread_ already exist.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The loop sees the flag after its current poll or connection. The join must come before the
    // close, because the thread still uses fd_ until it ends.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, so a test can walk it while the server goes on adding
  // requests.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // A loopback port that refuses connections while this lives: bound but
  // never listening, so no other test can take it meanwhile.
  class ClosedPort {
   public:
    ClosedPort() { fd_ = bind_loopback(port_); }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }

   private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
  };

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout is what lets an idle server notice stop_; a poll without a limit would
      // leave the destructor waiting in join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that connects and then stays silent makes a read fail after 10 s, so it cannot
      // hold the only serving thread for good.
      timeval limit{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SeenRequest req;
      // A request cut short is neither recorded nor answered; its connection is just closed.
      if (read_request(c, req)) {
        auto out = handler_(req);
        {
          // Recorded before the response is sent, so a client that has its answer will find its
          // request in seen(). The handler has already run outside the lock.
          std::lock_guard lock(mutex_);
          seen_.push_back(std::move(req));
        }
        for (std::string_view rest = out; !rest.empty();) {
          // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that
          // has gone away into an error instead of a SIGPIPE that would end the test binary.
          auto n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
      ::close(c);
    }
  }

  static bool read_request(int c, SeenRequest& req) {
    std::string in;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string_view head(in.data(), head_end);
    auto line_end = head.find("\r\n");
    auto line = head.substr(0, line_end);
    // The target lies between the first and the last space. In "GET /a HTTP/1.1" they are at 3 and
    // 6, so substr(4, 2) gives "/a".
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t length = 0;
    for (auto rest = line_end == head.npos ? std::string_view() : head.substr(line_end + 2); !rest.empty();) {
      auto eol = rest.find("\r\n");
      auto h = rest.substr(0, eol);
      rest = eol == rest.npos ? std::string_view() : rest.substr(eol + 2);
      auto colon = h.find(':');
      if (colon == h.npos) continue;
      std::string name(h.substr(0, colon));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto value = h.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      if (name == "content-length") length = std::stoul(std::string(value));
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    // The reads above may have gone past the blank line, so the body starts with what they already
    // took. Without a Content-Length, length is 0 and nothing more is read.
    req.body = in.substr(head_end + 4);
    while (req.body.size() < length) {
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

}  // namespace korvane::testing
