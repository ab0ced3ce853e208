// The HTTP preview proxy: an engine HTTP request under "/preview/{token}/..."
// is forwarded, with its query, to the guest port its token names, and the
// guest's answer goes back as the reply record. Every other request and
// every failure is a bare status code; the proxy never starts a VM.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin-abi/owned_buf.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/vm/actor_vm.hpp"

namespace korvane::plugin::http {

// The engine's HTTP request record, as read from its CBOR map.
struct HttpReqWire {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;  // a repeated name keeps its last value
  abi::Bytes body;
};
// None for anything but a map of the four keys with their kinds (a status 400).
std::optional<HttpReqWire> decode_request(std::span<const std::uint8_t> payload);

// The reply record {"status", "headers", "body"} in plain CBOR.
abi::Bytes encode_resp(std::uint16_t status, const std::map<std::string, std::string>& headers,
                       std::span<const std::uint8_t> body);

// Never fails: the outcome is the status inside the record.
boost::asio::awaitable<abi::Bytes> proxy_preview(std::span<const std::uint8_t> payload, const HostCtx& ctx,
                                                 vm::ActorVm* vm);

// Where a request goes, taken apart from its "uri": the token, the path to
// forward ("/" at least) and the query (forwarded too); none when the path
// is not under "/preview/".
struct PreviewTarget {
  std::string token;
  std::string forward_path;
  std::string query;  // without "?"; empty when there was none
  bool has_query = false;
};
std::optional<PreviewTarget> preview_target(std::string_view uri);

}  // namespace korvane::plugin::http
