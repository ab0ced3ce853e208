/*
 * Gives failures their texts; in a batch, a ClientError cause wins over any context added around
 * it.
 */
#include "client/core/failure.hpp"

namespace korvane::client {

util::Error error_of(const ClientError& e) { return util::Error(e.message()); }

std::string batch_error_message(const Failure& failure) {
  if (const ClientError* e = failure.client_error()) return e->batch_message();
  return failure.outermost();
}

}  // namespace korvane::client
