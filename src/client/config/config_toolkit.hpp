// Host tool kits that a client configuration offers to its VM, and the JS
// bridge call record. The handler interfaces live in config_services.hpp
// (they need the async runtime); here they are only named.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::client {

class HostToolHandler;

struct HostTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
  std::shared_ptr<HostToolHandler> handler;  // shared by copies
  std::optional<std::uint64_t> timeout_ms;
};

struct ToolKit {
  std::string name;
  std::string description;
  std::vector<HostTool> tools;
};

// One JS bridge call as the sidecar sent it.
struct SidecarJsBridgeCall {
  std::string call_id;
  std::string mount_id;
  std::string operation;
  nlohmann::json args;
};

}  // namespace korvane::client
