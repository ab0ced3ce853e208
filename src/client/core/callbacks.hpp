// Callbacks that serve the sidecar's requests to the host. They hold no
// state: each finds its VM's handler through the process-wide registries by
// the request's ownership scope, so one registration serves every VM of a
// connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "sidecar-client/sidecar_transport.hpp"

namespace korvane::client {

inline constexpr std::string_view JS_BRIDGE_CALL_KEY = "js_bridge_call";

// "js_bridge_call": always answers a JsBridgeResultResponse, never fails.
transport::WireCallback js_bridge_call_callback();
boost::asio::awaitable<transport::WireCallbackResult> run_js_bridge_callback(protocol::SidecarRequestPayload payload,
                                                                           protocol::OwnershipScope scope);

}  // namespace korvane::client
