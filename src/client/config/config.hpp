// The client configuration of one VM: what Korvane::create takes to bring a
// VM up. A plain in-memory record, made from the factory's document at every
// bring-up and completed by the actor (sidecar program, JS bridge, root).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/config/config_json.hpp"
#include "client/config/config_limits.hpp"
#include "client/config/config_mounts.hpp"
#include "client/config/config_permissions.hpp"
#include "client/config/config_root_filesystem.hpp"
#include "client/config/config_toolkit.hpp"

namespace korvane::cron {
class ScheduleDriver;
}

namespace korvane::client {

class KorvaneSidecar;
class JsBridgeCallback;

// A package file or package directory on the host, as the document gave it.
struct PackageRef {
  std::string path;
  friend bool operator==(const PackageRef&, const PackageRef&) = default;
};

struct NativeMount {
  std::string path;
  MountPlugin plugin;
  bool read_only = false;
  friend bool operator==(const NativeMount&, const NativeMount&) = default;
};

// A host-side file-system object served at a guest path; the VM client
// refuses this form when it creates a VM.
class HostFilesystem;
struct PlainMount {
  std::string path;
  std::shared_ptr<HostFilesystem> filesystem;
  friend bool operator==(const PlainMount&, const PlainMount&) = default;
};

// Refused like the plain form; its second text and value carry no meaning
// on the plug-in's path.
struct OverlayMount {
  std::string path;
  std::string name;
  nlohmann::json config;
  std::vector<RootLowerInput> lowers;
  friend bool operator==(const OverlayMount&, const OverlayMount&) = default;
};

using MountConfig = std::variant<NativeMount, PlainMount, OverlayMount>;

// Which sidecar serves the VM: a shared pool (none: the pool "default"), or
// a handle the caller made (the plug-in never builds that form).
struct SharedSidecarPool {
  std::optional<std::string> pool;
  friend bool operator==(const SharedSidecarPool&, const SharedSidecarPool&) = default;
};
struct ExplicitSidecar {
  std::shared_ptr<KorvaneSidecar> sidecar;
  friend bool operator==(const ExplicitSidecar&, const ExplicitSidecar&) = default;
};
using KorvaneSidecarConfig = std::variant<SharedSidecarPool, ExplicitSidecar>;

// How long the client waits where a peer may never answer. The defaults are
// the product's; tests shorten them to reach each bound in milliseconds.
struct KorvaneTimeouts {
  std::chrono::milliseconds vm_ready{10000};           // the VM's ready event after creation
  std::chrono::milliseconds shutdown_tasks{5000};      // the VM's background tasks at shutdown
  std::chrono::milliseconds dispose_vm{5000};          // the dispose-VM reply (shutdown and failed creation)
  std::chrono::milliseconds permission_reply{120000};  // a permission request's answer
  friend bool operator==(const KorvaneTimeouts&, const KorvaneTimeouts&) = default;
};

struct KorvaneConfig {
  std::vector<SoftwareInput> software;
  std::vector<PackageRef> packages;
  std::optional<std::string> packages_mount_at;
  std::vector<std::uint16_t> loopback_exempt_ports;
  std::optional<std::vector<std::string>> allowed_node_builtins;
  RootFilesystemConfig root_filesystem;
  std::vector<MountConfig> mounts;
  std::optional<std::string> instructions;
  std::shared_ptr<cron::ScheduleDriver> schedule_driver;  // none: a new timer driver
  std::vector<ToolKit> toolkits;
  std::shared_ptr<JsBridgeCallback> js_bridge;
  std::optional<Permissions> permissions;
  std::optional<KorvaneSidecarConfig> sidecar;
  std::optional<std::string> sidecar_program;
  std::optional<KorvaneLimits> limits;
  KorvaneTimeouts timeouts;
};

}  // namespace korvane::client
