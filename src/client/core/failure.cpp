#include "client/core/failure.hpp"

namespace korvane::client {

std::string Failure::cause_message() const {
  return std::visit(
      [](const auto& c) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::string>) return c;
        else return c.message();
      },
      cause_);
}

std::string Failure::outermost() const { return contexts_.empty() ? cause_message() : contexts_.back(); }

std::string Failure::message() const { return to_error().chain_text(); }

util::Error Failure::to_error() const {
  util::Error e(cause_message());
  for (const auto& c : contexts_) e.context(c);
  return e;
}

std::string batch_error_message(const Failure& failure) {
  if (const ClientError* e = failure.client_error()) return e->batch_message();
  return failure.outermost();
}

}  // namespace korvane::client
