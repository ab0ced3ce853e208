// What the dev host's front ends speak to an actor, in JSON: action
// arguments in, replies and broadcasts out, and the HTTP request and reply
// records that carry a preview request through the actor.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_buffers.hpp"

namespace korvane::devhost {

// Outside JSON nests no deeper than this (arrays and objects), so that no
// text can exhaust the stack of the recursive conversions.
inline constexpr std::size_t max_json_depth = 128;


// The CBOR argument bytes of an action: `args` must be a JSON array, one
// element per positional argument.
std::expected<Bytes, std::string> action_args(const nlohmann::json& args);
// The same from a JSON text (only white space: no arguments); the nesting
// limit applies before anything is parsed.
std::expected<Bytes, std::string> action_args(std::string_view json_text);

// A reply or broadcast payload (JSON-compatible CBOR) as JSON; no bytes is
// null. Bytes outside that encoding keep a marked form ({"$raw": hex}).
nlohmann::json payload_json(std::span<const std::uint8_t> cbor);
// The same as the actor sent it, for people to read: maps keep their keys in
// the actor's order and byte strings become ["$Uint8Array", base64].
nlohmann::ordered_json payload_view(std::span<const std::uint8_t> cbor);

// The HTTP request record of an HTTP event: method, uri, headers (text map)
// and body (a byte string).
Bytes http_request_record(std::string_view method, std::string_view uri,
                          const std::map<std::string, std::string>& headers, std::string_view body);

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};
// Reads the reply record that answers an HTTP event.
std::expected<HttpReply, std::string> read_http_reply(std::span<const std::uint8_t> cbor);

}  // namespace korvane::devhost
