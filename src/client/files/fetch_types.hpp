// The HTTP request and response that a guest fetch takes and gives: header
// names lower-case texts, values bytes, repeated names kept in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::client {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  // The request target: origin form ("/a?x=1"), absolute or authority form.
  std::string uri = "/";
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  std::uint16_t status = 200;
  HttpHeaders headers;
  // The guest server's status text, when it gave one (the FetchStatusText
  // extension of the response).
  std::optional<std::string> status_text;
  std::vector<std::uint8_t> body;
};

}  // namespace korvane::client
