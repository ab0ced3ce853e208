#include "sidecar-client/transport_error.hpp"

#include "util/text.hpp"

namespace korvane::transport {

const std::string& TransportError::sidecar_text() const {
  static const std::string none;
  const Sidecar* s = std::get_if<Sidecar>(&error);
  return s ? s->text : none;
}

std::string TransportError::message() const {
  if (const auto* codec = codec_error()) return "transport error: " + codec->message();
  return "sidecar error: " + sidecar_text();
}

std::string TransportError::debug() const {
  if (const auto* codec = codec_error()) return "Protocol(" + codec->debug() + ")";
  return "Sidecar(" + util::quote_debug(sidecar_text()) + ")";
}

}  // namespace korvane::transport
