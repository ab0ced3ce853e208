#include "fetch/guest_fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"

namespace korvane::devsidecar {

using namespace protocol;

namespace {

ResponsePayload failed(std::string code, std::string message) {
  return RejectedResponse{std::move(code), std::move(message)};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The body of a chunked message, or none when it is malformed.
std::optional<std::string> unchunk(std::string_view in) {
  std::string out;
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    try {
      size = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    } catch (...) {
      return std::nullopt;
    }
    in.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (in.size() < size + 2) return std::nullopt;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

ResponsePayload guest_fetch(const VmFetchRequest& request, std::size_t max_bytes, std::vector<UniqueFd> sockets) {
  nlohmann::json headers;
  try {
    headers = nlohmann::json::parse(request.headers_json);
  } catch (const nlohmann::json::exception& e) {
    return failed("EINVAL", std::string("invalid headers_json: ") + e.what());
  }
  if (!headers.is_object()) return failed("EINVAL", "headers_json is not an object");
  std::string body;
  if (request.body) {
    auto bytes = util::base64_decode(*request.body);
    if (!bytes) return failed("EINVAL", "request body is not Base64");
    body.assign(bytes->begin(), bytes->end());
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(request.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  for (auto& s : sockets) {
    timeval limit{30, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd = s.get();
      break;
    }
  }
  if (fd < 0) return failed("ECONNREFUSED", "no server listens on guest port " + std::to_string(request.port));

  std::string out = request.method + " " + request.path + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) continue;
    std::string n = lower(name);
    if (n == "connection" || n == "content-length" || n == "transfer-encoding") continue;
    has_host |= n == "host";
    out += name + ": " + value.get<std::string>() + "\r\n";
  }
  if (!has_host) out += "host: 127.0.0.1:" + std::to_string(request.port) + "\r\n";
  if (request.body) out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += "connection: close\r\n\r\n" + body;
  for (std::string_view rest = out; !rest.empty();) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return failed("EIO", "sending the request failed");
    rest.remove_prefix(std::size_t(n));
  }

  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("ETIMEDOUT", "the guest server did not answer");
    if (n == 0) break;
    in.append(buf, std::size_t(n));
    if (in.size() > max_bytes) return failed("EFBIG", "the guest server's answer is too large");
  }

  auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos || !in.starts_with("HTTP/")) return failed("EPROTO", "not an HTTP answer");
  std::string_view head(in.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  auto sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) return failed("EPROTO", "malformed status line");
  auto sp2 = status_line.find(' ', sp1 + 1);
  int status = std::atoi(std::string(status_line.substr(sp1 + 1, sp2 - sp1 - 1)).c_str());
  std::string status_text = sp2 == std::string_view::npos ? "" : std::string(status_line.substr(sp2 + 1));

  nlohmann::json pairs = nlohmann::json::array();
  bool chunked = false;
  std::string_view lines = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!lines.empty()) {
    auto eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (name == "transfer-encoding" && lower(std::string(value)).find("chunked") != std::string::npos) {
      chunked = true;
      continue;
    }
    pairs.push_back({name, std::string(value)});
  }
  std::string payload = in.substr(head_end + 4);
  if (chunked) {
    auto plain = unchunk(payload);
    if (!plain) return failed("EPROTO", "malformed chunked body");
    payload = std::move(*plain);
  }
  nlohmann::json answer{{"status", status}, {"headers", pairs}, {"body", util::base64_encode(payload)}};
  if (!status_text.empty()) answer["statusText"] = status_text;
  return VmFetchResponse{answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace korvane::devsidecar
