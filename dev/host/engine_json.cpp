/*
 * Turns outside JSON into the CBOR an actor takes, and its CBOR answers back into JSON or an HTTP
 * reply. Text passes a depth check, the parser and an array check before it is encoded. Bad
 * arguments and bad reply records come back as error text, whereas a payload that cannot be shown
 * becomes a "$raw" hex object. The functions share no state and need no order of calls.
 */
#include "engine_json.hpp"

#include "json/json_depth.hpp"

#include <fmt/format.h>

#include "actor-plugin-abi/cbor_json.hpp"
#include "actor-plugin-abi/cbor_reader.hpp"
#include "actor-plugin-abi/cbor_writer.hpp"
#include "util/base64.hpp"

namespace korvane::devhost {

namespace codec = abi::codec;
using Json = nlohmann::json;

std::expected<Bytes, std::string> action_args(const Json& args) {
  if (!args.is_array()) return std::unexpected("the arguments must be a JSON array");
  // [1,"a"] becomes the bytes 82 01 61 61. Depth is not checked here, only in the text overload.
  return Json::to_cbor(args);
}

std::expected<Bytes, std::string> action_args(std::string_view json_text) {
  // Empty text counts as blank too, and gives the one byte 80, an empty CBOR array.
  if (json_text.find_first_not_of(" \t\r\n") == std::string_view::npos) return action_args(Json::array());
  if (json::nests_deeper(json_text, max_json_depth))
    return std::unexpected(fmt::format("the body nests deeper than {} levels", max_json_depth));
  // With exceptions turned off, bad text yields a discarded value, which has to be tested before
  // use.
  const Json args = Json::parse(json_text, nullptr, false);
  if (args.is_discarded()) return std::unexpected("the body is not JSON");
  return action_args(args);
}

Json payload_json(std::span<const std::uint8_t> cbor) {
  if (cbor.empty()) return nullptr;
  // Both steps must succeed, otherwise the hex form below is used: a lone ff byte, which is no
  // CBOR item, gives {"$raw":"ff"}.
  if (auto v = codec::read_cbor(cbor))
    if (auto j = codec::cbor_to_json(*v)) return std::move(*j);
  std::string hex;
  for (auto b : cbor) hex += fmt::format("{:02x}", b);
  return Json{{"$raw", hex}};
}

namespace {

using Ordered = nlohmann::ordered_json;

std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string hex;
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Depth is bounded by the CBOR reader's nesting limit.
std::optional<Ordered> view_of(const codec::CborValue& v) {
  using K = codec::CborValue::Kind;
  switch (v.kind()) {
    case K::null: return Ordered();
    case K::boolean: return Ordered(*v.as_bool());
    case K::integer: {
      const auto& i = *v.as_integer();
      // Non-negative values keep the full unsigned 64-bit range. CBOR negatives reach down to
      // -2^64, so those below -2^63 have no form here and fail the view.
      if (!i.negative) return Ordered(i.bits);
      if (auto s = i.as_i64()) return Ordered(*s);
      return std::nullopt;
    }
    case K::floating: return Ordered(*v.as_float());
    case K::text: return Ordered(*v.as_text());
    case K::bytes: return Ordered::array({"$Uint8Array", util::base64_encode(v.as_bytes()->data)});
    // The tag number is dropped and the content shown in its place.
    case K::tag: return view_of(v.as_tag()->value());
    case K::array: {
      auto out = Ordered::array();
      for (const auto& e : *v.as_array()) {
        auto j = view_of(e);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case K::map: {
      auto out = Ordered::object();
      for (const auto& [key, value] : *v.as_map()) {
        const auto* k = key.as_text();
        // One key that is not text fails the whole payload, not just this map: a1 01 f5, the map
        // {1: true}, is shown as {"$raw":"a101f5"}.
        if (!k) return std::nullopt;
        auto j = view_of(value);
        if (!j) return j;
        out[*k] = std::move(*j);  // a repeated key keeps its first place, its last value
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

Ordered payload_view(std::span<const std::uint8_t> cbor) {
  if (cbor.empty()) return nullptr;
  if (auto v = codec::read_cbor(cbor))
    if (auto j = view_of(*v)) return std::move(*j);
  // The nested braces matter: nlohmann reads a list of pairs that start with strings as an object,
  // not an array.
  return Ordered{{"$raw", hex_of(cbor)}};
}

Bytes http_request_record(std::string_view method, std::string_view uri,
                          const std::map<std::string, std::string>& headers, std::string_view body) {
  codec::CborMap header_map;
  // std::map iterates in name order, so the record does not keep the order in which headers
  // arrived.
  for (const auto& [name, value] : headers) header_map.push_back({name, value});
  codec::CborMap record;
  record.push_back({"method", method});
  record.push_back({"uri", uri});
  record.push_back({"headers", std::move(header_map)});
  // Sent as bytes because a body need not be UTF-8, which CBOR text must be.
  record.push_back({"body", codec::CborBytes{Bytes(body.begin(), body.end())}});
  return codec::encode_cbor(codec::CborValue(std::move(record)));
}

std::expected<HttpReply, std::string> read_http_reply(std::span<const std::uint8_t> cbor) {
  auto v = codec::read_cbor(cbor);
  if (!v) return std::unexpected(v.error().message());
  const auto* map = v->as_map();
  if (map == nullptr) return std::unexpected("the reply record is not a map");
  HttpReply reply;
  bool has_status = false;
  // Fields may come in any order. Unknown names and keys that are not text are skipped, and a
  // repeated status or body replaces the earlier one.
  for (const auto& [key, value] : *map) {
    const auto* name = key.as_text();
    if (name == nullptr) continue;
    if (*name == "status") {
      const auto* n = value.as_integer();
      auto status = n ? n->as_u64() : std::nullopt;
      // The range is checked on 64 bits before narrowing; 4294967496 would otherwise pass as 200
      // where unsigned has 32 bits.
      if (!status || *status < 100 || *status > 999) return std::unexpected("the reply's status is not a status code");
      reply.status = static_cast<unsigned>(*status);
      has_status = true;
    } else if (*name == "headers") {
      const auto* headers = value.as_map();
      if (headers == nullptr) return std::unexpected("the reply's headers are not a map");
      // A pair that is not text on both sides is dropped without failing the reply.
      for (const auto& [hk, hv] : *headers)
        if (hk.as_text() && hv.as_text()) reply.headers[*hk.as_text()] = *hv.as_text();
    } else if (*name == "body") {
      const auto* body = value.as_bytes();
      if (body == nullptr) return std::unexpected("the reply's body is not a byte string");
      reply.body.assign(body->data.begin(), body->data.end());
    }
  }
  if (!has_status) return std::unexpected("the reply has no status");
  return reply;
}

}  // namespace korvane::devhost
