// TransportError: the failure of every transport operation, either a frame
// codec error or a text of the transport's own.
#pragma once

#include <string>
#include <variant>

#include "sidecar-protocol/codec_error.hpp"

namespace korvane::transport {

struct TransportError {
  struct Sidecar {
    std::string text;
  };
  std::variant<protocol::ProtocolCodecError, Sidecar> error;

  static TransportError protocol(protocol::ProtocolCodecError e) { return {std::move(e)}; }
  static TransportError sidecar(std::string text) { return {Sidecar{std::move(text)}}; }

  bool is_protocol() const { return error.index() == 0; }
  const protocol::ProtocolCodecError* codec_error() const { return std::get_if<0>(&error); }
  // The text of a Sidecar error; empty for a codec error.
  const std::string& sidecar_text() const;

  // "transport error: {}" / "sidecar error: {}"
  std::string message() const;
  // Protocol(<codec debug>) / Sidecar("<text>")
  std::string debug() const;
};

}  // namespace korvane::transport
