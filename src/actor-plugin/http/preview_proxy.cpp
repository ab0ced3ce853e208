#include "actor-plugin/http/preview_proxy.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "actor-plugin-abi/cbor_reader.hpp"
#include "actor-plugin-abi/cbor_writer.hpp"
#include "actor-plugin-abi/positional_decoder.hpp"
#include "actor-plugin/actions/preview_tokens.hpp"
#include "actor-plugin/http/http_syntax.hpp"
#include "util/text.hpp"

namespace korvane::plugin::http {

namespace {

namespace codec = abi::codec;
using codec::CborValue;

constexpr std::string_view prefix = "/preview/";
constexpr std::size_t max_key_len = 4096;  // the reader's scratch buffer

std::optional<std::string> key_text(const CborValue& k) {
  if (const auto* t = k.as_text(); t && t->size() <= max_key_len) return *t;
  if (const auto* b = k.as_bytes(); b && b->data.size() <= max_key_len) return std::string(b->data.begin(), b->data.end());
  return std::nullopt;
}

std::optional<abi::Bytes> body_of(const CborValue& v) {
  if (const auto* b = v.as_bytes()) return b->data;
  const auto* a = v.as_array();
  if (!a) return std::nullopt;
  abi::Bytes out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    const auto* i = e.as_integer();
    if (!i || i->negative || i->bits > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(i->bits));
  }
  return out;
}

abi::Bytes status_only(std::uint16_t status) { return encode_resp(status, {}, {}); }

}  // namespace

std::optional<HttpReqWire> decode_request(std::span<const std::uint8_t> payload) {
  auto tree = codec::read_cbor(payload);
  if (!tree) return std::nullopt;
  const CborValue* v = &*tree;
  while (const auto* t = v->as_tag()) v = &t->value();
  const auto* m = v->as_map();
  if (!m) return std::nullopt;
  HttpReqWire req;
  unsigned seen = 0;  // one bit per key
  for (const auto& [k, value] : *m) {
    auto key = key_text(k);
    if (!key) return std::nullopt;
    static constexpr std::string_view keys[] = {"method", "uri", "headers", "body"};
    const auto at = std::find(std::begin(keys), std::end(keys), *key) - std::begin(keys);
    if (at == 4) continue;
    if (seen & (1u << at)) return std::nullopt;
    seen |= 1u << at;
    bool ok = true;
    switch (at) {
      case 0: ok = value.as_text() && (req.method = *value.as_text(), true); break;
      case 1: ok = value.as_text() && (req.uri = *value.as_text(), true); break;
      case 2: {
        auto map = codec::ValueDeserializer(value).read_map();
        ok = map.has_value() && (req.headers = std::move(*map), true);
        break;
      }
      default: {
        auto body = body_of(value);
        ok = body.has_value() && (req.body = std::move(*body), true);
      }
    }
    if (!ok) return std::nullopt;
  }
  if (seen != 0xF) return std::nullopt;
  return req;
}

abi::Bytes encode_resp(std::uint16_t status, const std::map<std::string, std::string>& headers,
                       std::span<const std::uint8_t> body) {
  abi::Bytes out;
  out.reserve(32 + body.size());
  codec::CborWriter w(out);
  w.begin_map(3);
  w.write_text("status");
  w.write_u64(status);
  w.write_text("headers");
  w.begin_map(headers.size());
  for (const auto& [name, value] : headers) {
    w.write_text(name);
    w.write_text(value);
  }
  w.write_text("body");
  w.write_byte_string(body);
  return out;
}

std::optional<PreviewTarget> preview_target(std::string_view uri) {
  std::string_view path = uri;
  std::string_view query;
  bool has_query = false;
  if (uri_chars(uri)) {
    auto rest = uri;
    if (auto scheme = rest.find("://"); !rest.starts_with('/') && scheme != rest.npos) {
      rest.remove_prefix(scheme + 3);
      auto slash = rest.find_first_of("/?#");
      rest = slash == rest.npos ? std::string_view() : rest.substr(slash);
    }
    auto end = rest.find_first_of("?#");
    path = rest.substr(0, end);
    if (end != rest.npos && rest[end] == '?') {
      query = rest.substr(end + 1);
      query = query.substr(0, query.find('#'));
      has_query = true;
    }
    if (path.empty()) path = "/";
  }
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  PreviewTarget t;
  auto slash = path.find('/');
  t.token = std::string(path.substr(0, slash));
  t.forward_path = slash == path.npos ? "/" : "/" + std::string(path.substr(slash + 1));
  t.query = std::string(query);
  t.has_query = has_query;
  return t;
}

boost::asio::awaitable<abi::Bytes> proxy_preview(std::span<const std::uint8_t> payload, const HostCtx& ctx,
                                                 vm::ActorVm* vm) {
  auto req = decode_request(payload);
  if (!req) co_return status_only(400);
  auto target = preview_target(req->uri);
  if (!target) co_return status_only(404);
  auto port = co_await preview::resolve(ctx, target->token);
  if (!port || !vm) co_return status_only(404);

  client::HttpRequest guest;
  guest.method = std::move(req->method);
  guest.uri = target->has_query ? target->forward_path + "?" + target->query : target->forward_path;
  if (!is_token(guest.method) || !uri_chars(guest.uri)) co_return status_only(400);
  for (auto& [name, value] : req->headers) {
    if (!is_token(name) || !header_value_ok(value)) co_return status_only(400);
    guest.headers.emplace_back(name, std::move(value));
  }
  guest.body.assign(req->body.begin(), req->body.end());

  auto resp = co_await vm->fetch(*port, std::move(guest));
  if (!resp) co_return status_only(502);
  std::map<std::string, std::string> headers;
  for (auto& [name, value] : resp->headers) headers[ascii_lower(std::move(name))] = util::utf8_lossy(value);
  co_return encode_resp(resp->status, headers, resp->body);
}

}  // namespace korvane::plugin::http
