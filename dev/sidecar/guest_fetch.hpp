// Fetches of the development sidecar: the guest's servers are servers on
// this machine's loopback, so one HTTP/1.1 exchange with 127.0.0.1:port
// answers a VmFetchRequest.
#pragma once

#include <cstdint>

#include "sidecar-protocol/frames.hpp"

namespace korvane::devsidecar {

// The answer: a VmFetchResponse, or a rejection when the server cannot be
// reached or answers no HTTP. The response is cut at `max_bytes`.
protocol::ResponsePayload guest_fetch(const protocol::VmFetchRequest& request, std::size_t max_bytes);

}  // namespace korvane::devsidecar
