// The VM creation document: the record the sidecar receives as the "config"
// text of the create-VM request, and its compact JSON writer (keys in
// declaration order, absent values and, where marked, empty lists left out).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vm-config/vm_limits_config.hpp"

namespace korvane::vmconfig {

// Adding an enumerator to any enum of this header also means extending the matching word function
// of the writer.
enum class RootFilesystemMode { Ephemeral, ReadOnly };
enum class RootFilesystemEntryKind { File, Directory, Symlink };
enum class RootFilesystemEntryEncoding { Utf8, Base64 };

// One node of a root filesystem, used for snapshot layers and for bootstrap entries alike. The
// struct does not tie its fields to the kind: each optional is written whenever it is set.
struct RootFilesystemEntry {
  std::string path;
  RootFilesystemEntryKind kind = RootFilesystemEntryKind::File;
  // Unset and 0 differ, here and for uid and gid: 0 is written, unset leaves the key out.
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::string> content;
  // A label only: content is written as it stands, so the caller must already have encoded it when
  // this says Base64.
  std::optional<RootFilesystemEntryEncoding> encoding;
  std::optional<std::string> target;
  bool executable = false;
  friend bool operator==(const RootFilesystemEntry&, const RootFilesystemEntry&) = default;
};

// {"kind":"snapshot","entries":[...]}
struct SnapshotLower {
  std::vector<RootFilesystemEntry> entries;
  friend bool operator==(const SnapshotLower&, const SnapshotLower&) = default;
};
// {"kind":"bundledBaseFilesystem"}: the base layer the sidecar provides.
struct BundledBaseFilesystemLower {
  // With no fields, two of these always compare equal; the type itself is the information the
  // variant carries.
  friend bool operator==(const BundledBaseFilesystemLower&, const BundledBaseFilesystemLower&) = default;
};
using RootFilesystemLowerDescriptor = std::variant<SnapshotLower, BundledBaseFilesystemLower>;

// Default-constructed, it asks for an ephemeral root with the default base layer not disabled and
// no layers or entries of its own.
struct RootFilesystemConfig {
  RootFilesystemMode mode = RootFilesystemMode::Ephemeral;
  bool disable_default_base_layer = false;
  // Order is kept in the document and counts in comparison.
  std::vector<RootFilesystemLowerDescriptor> lowers;
  std::vector<RootFilesystemEntry> bootstrap_entries;
  friend bool operator==(const RootFilesystemConfig&, const RootFilesystemConfig&) = default;
};

// Serves both as a whole scope and as the mode of a single rule.
enum class PermissionMode { Allow, Ask, Deny };

template <class Rule>
struct PermissionRuleSet {
  // Unset leaves "default" out, so the document does not say what applies when no rule matches.
  std::optional<PermissionMode> default_mode;
  std::vector<Rule> rules;
  friend bool operator==(const PermissionRuleSet&, const PermissionRuleSet&) = default;
};

struct FsPermissionRule {
  // A rule built without naming a mode allows, so set it explicitly for Ask or Deny.
  PermissionMode mode = PermissionMode::Allow;
  std::vector<std::string> operations;
  std::vector<std::string> paths;
  friend bool operator==(const FsPermissionRule&, const FsPermissionRule&) = default;
};

// The same as the filesystem rule but with patterns in place of paths; the separate type is what
// makes the writer choose the other key.
struct PatternPermissionRule {
  PermissionMode mode = PermissionMode::Allow;
  std::vector<std::string> operations;
  std::vector<std::string> patterns;
  friend bool operator==(const PatternPermissionRule&, const PatternPermissionRule&) = default;
};

using FsPermissionScope = std::variant<PermissionMode, PermissionRuleSet<FsPermissionRule>>;
using PatternPermissionScope = std::variant<PermissionMode, PermissionRuleSet<PatternPermissionRule>>;

// Each scope is independent, and an unset one is absent from the document rather than written as
// some default.
struct PermissionsPolicy {
  // A scope that is emplaced without a value holds the variant's first alternative at its first
  // enumerator, which is Allow.
  std::optional<FsPermissionScope> fs;
  std::optional<PatternPermissionScope> network;
  std::optional<PatternPermissionScope> child_process;
  std::optional<PatternPermissionScope> process;
  std::optional<PatternPermissionScope> env;
  std::optional<PatternPermissionScope> binding;
  friend bool operator==(const PermissionsPolicy&, const PermissionsPolicy&) = default;
};

struct VmDnsConfig {
  std::vector<std::string> name_servers;
  // Host name to its addresses; the map keeps hosts unique and sorted, which also fixes their
  // order in the text.
  std::map<std::string, std::vector<std::string>> overrides;
  friend bool operator==(const VmDnsConfig&, const VmDnsConfig&) = default;
};

struct NativeRootPlugin {
  std::string id;
  // A default-constructed value is null, whereas an empty object is not and would be written.
  nlohmann::json config;  // left out when null
  friend bool operator==(const NativeRootPlugin&, const NativeRootPlugin&) = default;
};

struct NativeRootFilesystemConfig {
  NativeRootPlugin plugin;
  bool read_only = false;
  friend bool operator==(const NativeRootFilesystemConfig&, const NativeRootFilesystemConfig&) = default;
};

// Nothing here requires port_min to be at most port_max, or both to be set.
struct VmListenConfig {
  std::optional<std::uint16_t> port_min;
  std::optional<std::uint16_t> port_max;
  // Three states: unset leaves the key out, while false is written as such.
  std::optional<bool> allow_privileged;
  friend bool operator==(const VmListenConfig&, const VmListenConfig&) = default;
};

enum class JsPlatform { Node, Browser, Neutral, Bare };
enum class JsModuleResolution { Node, Relative, None };

struct JsRuntimeConfig {
  JsPlatform platform = JsPlatform::Node;
  JsModuleResolution module_resolution = JsModuleResolution::Node;
  // Unset and an empty list are different requests, so do not fold one into the other.
  std::optional<std::vector<std::string>> allowed_builtins;
  std::optional<bool> high_resolution_time;
  friend bool operator==(const JsRuntimeConfig&, const JsRuntimeConfig&) = default;
};

// Members come in two sorts. For plain containers such as env and loopback_exempt_ports, empty
// means left out; for optionals, only unset does, and root_filesystem is written in every case.
struct CreateVmConfig {
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  RootFilesystemConfig root_filesystem;
  std::optional<PermissionsPolicy> permissions;
  std::optional<VmLimitsConfig> limits;
  std::optional<VmDnsConfig> dns;
  std::optional<NativeRootFilesystemConfig> native_root;
  std::optional<VmListenConfig> listen;
  std::vector<std::uint16_t> loopback_exempt_ports;
  std::optional<JsRuntimeConfig> js_runtime;
  // Optional around the list, so that an empty list can be sent and told apart from no list.
  std::optional<std::vector<std::string>> bootstrap_commands;

  // Appends the document's compact JSON text; cannot fail.
  void write(std::string& out) const;
  std::string to_json_text() const;

  // Compares member by member, so an optional set to an empty value differs from an unset one.
  friend bool operator==(const CreateVmConfig&, const CreateVmConfig&) = default;
};

}  // namespace korvane::vmconfig
