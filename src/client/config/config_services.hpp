// The handler interfaces that a client configuration carries: a host tool's
// work and the JS bridge handler that serves a VM's host-backed mounts.
// Their owners (host tools, the actor's storage) implement them.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "client/config/config_toolkit.hpp"

namespace korvane::client {

// The tool's input in, its result or an error text out. It may be called
// concurrently and abandoned when its time limit passes.
class HostToolHandler {
 public:
  virtual ~HostToolHandler() = default;
  virtual boost::asio::awaitable<std::expected<nlohmann::json, std::string>> call(nlohmann::json input) = 0;
};

// Answers a VM's JS bridge calls: a value, no value, or an error text.
// Several calls may be pending at once.
class JsBridgeCallback {
 public:
  virtual ~JsBridgeCallback() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> call(
      SidecarJsBridgeCall call) = 0;
};

}  // namespace korvane::client
