#include "actor-plugin/actions/fetch.hpp"

#include <utility>

#include "actor-plugin/http/http_syntax.hpp"

namespace korvane::plugin::actions::network {

namespace {

// A response header value is kept only when it is tab or printable ASCII.
bool plain_value(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

}  // namespace

FetchResponseDto FetchResponseDto::from(client::HttpResponse response) {
  FetchResponseDto dto;
  dto.status = response.status;
  dto.status_text = std::move(response.status_text).value_or("");
  for (auto& [name, value] : response.headers)
    dto.headers.insert_or_assign(http::ascii_lower(std::move(name)), plain_value(value) ? std::move(value) : "");
  dto.body = std::move(response.body);
  return dto;
}

vm::VmResult<client::HttpRequest> build_request(std::string path, std::optional<FetchOptions> options) {
  FetchOptions o = options ? std::move(*options) : FetchOptions{};
  client::HttpRequest req;
  req.method = o.method ? std::move(*o.method) : "GET";
  if (!http::is_token(req.method)) return std::unexpected(util::Error("invalid HTTP method"));
  if (path.empty()) return std::unexpected(util::Error("empty string"));
  if (!http::uri_chars(path)) return std::unexpected(util::Error("invalid uri character"));
  req.uri = std::move(path);
  if (o.headers) {
    for (auto& [name, value] : *o.headers) {
      if (!http::is_token(name)) return std::unexpected(util::Error("invalid HTTP header name"));
      if (!http::header_value_ok(value)) return std::unexpected(util::Error("failed to parse header value"));
      req.headers.emplace_back(http::ascii_lower(name), std::move(value));
    }
  }
  if (o.body) req.body.assign(o.body->begin(), o.body->end());
  return req;
}

vm::VmOp<FetchResponseDto> vm_fetch(vm::ActorVm& vm, std::uint16_t port, std::string path,
                                    std::optional<FetchOptions> options) {
  auto req = build_request(std::move(path), std::move(options));
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto resp = co_await vm.fetch(port, std::move(*req));
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  co_return FetchResponseDto::from(std::move(*resp));
}

}  // namespace korvane::plugin::actions::network
