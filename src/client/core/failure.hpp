// The error of the client's guest-facing calls (files, fetch, processes): the
// general error chain, plus the value at its bottom when that is a
// ClientError or a TransportError callers look for.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "client/core/client_error.hpp"
#include "sidecar-client/transport_error.hpp"
#include "util/error.hpp"

namespace korvane::client {

class Failure {
 public:
  // A text-only cause is the chain's own.
  using Cause = std::variant<std::monostate, ClientError, transport::TransportError>;

  Failure(ClientError e) : chain_(e.message()), cause_(std::move(e)) {}                // NOLINT: a cause converts
  Failure(transport::TransportError e) : chain_(e.message()), cause_(std::move(e)) {}  // NOLINT
  explicit Failure(std::string text) : chain_(std::move(text)) {}

  Failure& context(std::string text) & {
    chain_.context(std::move(text));
    return *this;
  }
  Failure&& context(std::string text) && {
    chain_.context(std::move(text));
    return std::move(*this);
  }

  const Cause& cause() const { return cause_; }
  // The ClientError at the bottom of the chain, when that is what it is.
  const ClientError* client_error() const { return std::get_if<ClientError>(&cause_); }
  const util::Error& chain() const { return chain_; }

  // The last context added, or the cause's text without one.
  const std::string& outermost() const { return chain_.outermost(); }
  // Outermost first, joined by ": ".
  std::string message() const { return chain_.chain_text(); }

 private:
  util::Error chain_;
  Cause cause_;
};

// The one way a client error leaves the client: as the general error.
util::Error error_of(const ClientError& e);
inline const util::Error& error_of(const Failure& f) { return f.chain(); }

// The text that stands for a failed entry of a batch read or write.
std::string batch_error_message(const Failure& failure);

}  // namespace korvane::client
