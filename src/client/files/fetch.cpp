// GuestFiles::fetch: one HTTP request to a server inside the guest, carried as
// one VmFetchRequest; its answer is one JSON document of status, headers and
// a Base64 body. Both directions are measured against the fetch limit.
#include <map>

#include <nlohmann/json.hpp>

#include "client/files/fetch_limits.hpp"
#include "client/files/guest_files.hpp"
#include "sidecar-protocol/debug.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "json/json_record.hpp"

namespace korvane::client {

namespace {

using Unexpected = std::unexpected<Failure>;

struct VmFetchResponsePayload {
  std::uint16_t status = 0;
  std::optional<std::string> status_text;
  std::optional<std::vector<std::vector<std::string>>> headers;
  std::optional<std::string> body;
};

json::Result<std::vector<std::vector<std::string>>> decode_header_pairs(json::Reader& r) {
  auto pairs = decode(r, json::Tag<std::vector<std::vector<std::string>>>{});
  if (!pairs) return pairs;
  for (const auto& pair : *pairs)
    if (pair.size() != 2)
      return std::unexpected(r.error("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2"));
  return pairs;
}

json::Result<VmFetchResponsePayload> parse_response(std::string_view text) {
  using json::Presence;
  static const json::Record<VmFetchResponsePayload> record{
      "VmFetchResponsePayload", json::UnknownKeys::Skip,
      {json::field<&VmFetchResponsePayload::status>("status", Presence::Required),
       json::field<&VmFetchResponsePayload::status_text>("statusText"),
       json::field_with<&VmFetchResponsePayload::headers, decode_header_pairs>("headers"),
       json::field<&VmFetchResponsePayload::body>("body")}};
  return json::read_text(text, [](json::Reader& r) { return json::decode_record(r, record); });
}

// The path and query of a request target; none for the authority and
// asterisk forms.
std::optional<std::string> path_and_query(std::string_view uri) {
  if (uri.starts_with('/')) return std::string(uri);
  auto scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto rest = uri.substr(scheme + 3);
  auto start = rest.find_first_of("/?");
  if (start == std::string_view::npos) return std::string();
  return std::string(rest.substr(start));
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7f || std::string_view("\"(),/:;<=>?@[\\]{}").find(char(c)) != std::string_view::npos)
      return false;
  return true;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

std::size_t GuestFiles::fetch_buffer_limit() const {
  return std::min(inner_->transport->max_frame_bytes(), net::MAX_FETCH_BUFFER_BYTES);
}

boost::asio::awaitable<std::expected<HttpResponse, Failure>> GuestFiles::fetch(std::uint16_t port,
                                                                           HttpRequest request) const {
  const std::size_t limit = fetch_buffer_limit();
  auto check = [&](std::string_view label, std::size_t count) {
    return net::ensure_fetch_component_within_limit(label, count, limit);
  };

  std::string path = "/";
  if (auto given = path_and_query(request.uri)) {
    if (auto ok = check("fetch request path", std::max<std::size_t>(given->size(), 1)); !ok)
      co_return Unexpected(std::move(ok.error()));
    if (!given->empty()) path = std::move(*given);
  }

  std::size_t header_bytes = 0;
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    header_bytes = net::saturating_add(header_bytes, net::saturating_add(name.size(), value.size()));
    headers[name] = util::utf8_lossy(value);
  }
  if (auto ok = check("fetch request headers", header_bytes); !ok) co_return Unexpected(std::move(ok.error()));
  std::string headers_json;
  try {
    headers_json = nlohmann::json(headers).dump();
  } catch (const nlohmann::json::exception& e) {
    co_return Unexpected(Failure(e.what()).context("serializing fetch request headers"));
  }
  if (auto ok = check("fetch request headers json", headers_json.size()); !ok)
    co_return Unexpected(std::move(ok.error()));

  // Bodies travel as Base64 text, so binary bodies arrive intact.
  std::optional<std::string> body;
  if (request.method != "GET" && request.method != "HEAD") {
    if (auto ok = check("fetch request body", request.body.size()); !ok) co_return Unexpected(std::move(ok.error()));
    body = util::base64_encode(request.body);
    if (auto ok = check("fetch request body text", body->size()); !ok) co_return Unexpected(std::move(ok.error()));
  }
  if (auto ok = net::ensure_fetch_request_payload_within_limit(request.method, path, headers_json, body, limit); !ok)
    co_return Unexpected(std::move(ok.error()));

  auto scope = protocol::OwnershipScope{vm_ownership()};
  auto payload = protocol::RequestPayload{
      protocol::VmFetchRequest{port, std::move(request.method), std::move(path), std::move(headers_json), std::move(body)}};
  auto reply = co_await inner_->transport->request_wire_with_frame_limit(std::move(scope), std::move(payload), limit);
  if (!reply) co_return Unexpected(Failure(std::move(reply.error())));
  if (auto* rejected = std::get_if<protocol::RejectedResponse>(&*reply))
    co_return Unexpected(Failure(ClientError::Kernel{std::move(rejected->code), std::move(rejected->message)}));
  auto* fetched = std::get_if<protocol::VmFetchResponse>(&*reply);
  if (!fetched)
    co_return Unexpected(Failure(ClientError::Sidecar{"fetch: unexpected response " + protocol::debug_string(*reply)}));

  if (auto ok = check("fetch response json", fetched->response_json.size()); !ok)
    co_return Unexpected(std::move(ok.error()));
  auto answer = parse_response(fetched->response_json);
  if (!answer) co_return Unexpected(Failure(answer.error().text()).context("parsing vm_fetch response json"));

  HttpResponse response;
  if (answer->body) {
    if (auto ok = net::ensure_fetch_base64_body_within_limit(answer->body->size(), limit); !ok)
      co_return Unexpected(std::move(ok.error()));
    auto bytes = util::base64_decode(*answer->body);
    if (!bytes) co_return Unexpected(Failure("invalid base64 text").context("decoding base64 fetch response body"));
    response.body = std::move(*bytes);
  }
  if (answer->status < 100 || answer->status > 999) co_return Unexpected(Failure("fetch: invalid response status code"));
  response.status = answer->status;
  if (answer->headers) {
    for (auto& pair : *answer->headers) {
      if (!valid_header_name(pair[0]) || !valid_header_value(pair[1]))
        co_return Unexpected(Failure("invalid HTTP header " + util::quote_debug(pair[0])).context("building fetch response"));
      response.headers.emplace_back(std::move(pair[0]), std::move(pair[1]));
    }
  }
  response.status_text = std::move(answer->status_text);
  co_return response;
}

}  // namespace korvane::client
