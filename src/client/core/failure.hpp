// The general error of the client's guest-facing calls (files, fetch): one
// cause, which may be a ClientError or a TransportError callers look for,
// and the context texts wrapped around it, outermost last.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/core/client_error.hpp"
#include "sidecar-client/transport_error.hpp"
#include "util/error.hpp"

namespace korvane::client {

class Failure {
 public:
  using Cause = std::variant<ClientError, transport::TransportError, std::string>;

  Failure(ClientError e) : cause_(std::move(e)) {}                // NOLINT: a cause converts
  Failure(transport::TransportError e) : cause_(std::move(e)) {}  // NOLINT
  explicit Failure(std::string text) : cause_(std::move(text)) {}

  Failure& context(std::string text) & {
    contexts_.push_back(std::move(text));
    return *this;
  }
  Failure&& context(std::string text) && {
    contexts_.push_back(std::move(text));
    return std::move(*this);
  }

  const Cause& cause() const { return cause_; }
  // The ClientError at the bottom of the chain, when that is what it is.
  const ClientError* client_error() const { return std::get_if<ClientError>(&cause_); }
  const std::vector<std::string>& contexts() const { return contexts_; }

  std::string cause_message() const;
  // The last context added, or the cause's text without one.
  std::string outermost() const;
  // Outermost first, joined by ": ".
  std::string message() const;
  util::Error to_error() const;

 private:
  Cause cause_;
  std::vector<std::string> contexts_;
};

// The text that stands for a failed entry of a batch read or write.
std::string batch_error_message(const Failure& failure);

}  // namespace korvane::client
