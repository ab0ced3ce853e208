// Fetches of the development sidecar: one HTTP/1.1 exchange with
// 127.0.0.1:port, first in the VM's network, where the guest's servers
// listen, answers a VmFetchRequest. Blocking: run it off the loop.
#pragma once

#include <cstdint>
#include <vector>

#include "loop/unique_fd.hpp"

#include "sidecar-protocol/frames.hpp"

namespace korvane::devsidecar {

// The answer: a VmFetchResponse, or a rejection when the server cannot be
// reached or answers no HTTP. The response is cut at `max_bytes`. `sockets`
// are unconnected TCP sockets, tried in order until one connects.
protocol::ResponsePayload guest_fetch(const protocol::VmFetchRequest& request, std::size_t max_bytes,
                                      std::vector<UniqueFd> sockets);

}  // namespace korvane::devsidecar
