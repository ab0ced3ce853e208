/*
 * Builds the VM creation document from the client configuration, and the protocol permission
 * policy from its permissions. One set of templates produces both policy forms, with ProtocolForms
 * or DocumentForms supplying the target types, so a permission rule means the same in both. The
 * document is filled in steps, root filesystem first, then permissions, limits and runtime
 * settings, and the first step that fails ends the work with a Sidecar error instead of a partial
 * document.
 */
#include "client/core/create_document.hpp"

#include <type_traits>

namespace korvane::client {

namespace {

ClientError sidecar_error(std::string text) { return ClientError::Sidecar{std::move(text)}; }

// The two policy forms share their shape; `Forms` names the target types.
struct ProtocolForms {
  using Mode = protocol::v1::PermissionMode;
  using FsRule = protocol::v1::FsPermissionRule;
  using FsRuleSet = protocol::v1::FsPermissionRuleSet;
  using FsScope = protocol::v1::FsPermissionScope;
  using PatternRule = protocol::v1::PatternPermissionRule;
  using PatternRuleSet = protocol::v1::PatternPermissionRuleSet;
  using PatternScope = protocol::v1::PatternPermissionScope;
  using Policy = protocol::v1::PermissionsPolicy;
  // The two forms name the default field differently, default_ here and default_mode in the other,
  // and this accessor lets the templates ignore that.
  static auto& default_of(auto& set) { return set.default_; }
};

struct DocumentForms {
  using Mode = vmconfig::PermissionMode;
  using FsRule = vmconfig::FsPermissionRule;
  using FsRuleSet = vmconfig::PermissionRuleSet<vmconfig::FsPermissionRule>;
  using FsScope = vmconfig::FsPermissionScope;
  using PatternRule = vmconfig::PatternPermissionRule;
  using PatternRuleSet = vmconfig::PermissionRuleSet<vmconfig::PatternPermissionRule>;
  using PatternScope = vmconfig::PatternPermissionScope;
  using Policy = vmconfig::PermissionsPolicy;
  static auto& default_of(auto& set) { return set.default_mode; }
};

// Client modes are only allow and deny; both forms order allow, ask, deny.
template <class Mode>
Mode mode_of(PermissionMode m) {
  return m == PermissionMode::Allow ? Mode::Allow : Mode::Deny;
}

template <class F>
typename F::PatternScope egress_scope() {
  typename F::PatternRule rule{};
  rule.mode = F::Mode::Allow;
  rule.operations = {"*"};
  for (std::string_view host : DEFAULT_EGRESS_HOSTS) {
    rule.patterns.push_back("dns://" + std::string(host));
    rule.patterns.push_back("tcp://" + std::string(host) + ":*");
  }
  typename F::PatternRuleSet set{};
  F::default_of(set) = F::Mode::Deny;
  set.rules.push_back(std::move(rule));
  return set;
}

// Nothing given allows the whole scope, a bare mode becomes that mode, and a rule list becomes a
// rule set in the same order. File rules keep their resources in paths and the others in patterns,
// so the caller passes a member pointer for each side.
template <class F, class Rule, class RuleSet, class Scope, class ClientRule>
Scope scope_of(const std::optional<std::variant<PermissionMode, RulePermissions<ClientRule>>>& given,
               std::vector<std::string> Rule::*resources, std::optional<std::vector<std::string>> ClientRule::*given_resources) {
  if (!given) return F::Mode::Allow;
  if (auto* mode = std::get_if<PermissionMode>(&*given)) return mode_of<typename F::Mode>(*mode);
  const auto& rules = std::get<RulePermissions<ClientRule>>(*given);
  RuleSet set{};
  // Without a configured default mode the set keeps the initial default of its own type.
  if (rules.default_mode) F::default_of(set) = mode_of<typename F::Mode>(*rules.default_mode);
  for (const ClientRule& r : rules.rules) {
    Rule rule{};
    rule.mode = mode_of<typename F::Mode>(r.mode);
    rule.operations = operation_wildcard_if_omitted(r.operations);
    rule.*resources = resource_wildcard_if_omitted(r.*given_resources);
    set.rules.push_back(std::move(rule));
  }
  return set;
}

template <class F>
typename F::PatternScope pattern_scope(const std::optional<PatternPermissions>& given) {
  return scope_of<F, typename F::PatternRule, typename F::PatternRuleSet, typename F::PatternScope>(
      given, &F::PatternRule::patterns, &PatternPermissionRule::patterns);
}

template <class F>
typename F::Policy policy_of(const std::optional<Permissions>& permissions) {
  // With no permissions at all, every scope below reads as not given. Being static, the empty
  // value can be bound by reference like the configured one, without a copy.
  static const Permissions none{};
  const Permissions& p = permissions ? *permissions : none;
  typename F::Policy out{};
  out.fs = scope_of<F, typename F::FsRule, typename F::FsRuleSet, typename F::FsScope>(p.fs, &F::FsRule::paths,
                                                                                        &FsPermissionRule::paths);
  // pattern_scope would turn missing network permissions into a plain Allow, so that case is
  // caught here and gets the host list. The other scopes have no such exception.
  out.network = p.network ? pattern_scope<F>(p.network) : egress_scope<F>();
  out.child_process = pattern_scope<F>(p.child_process);
  out.process = pattern_scope<F>(p.process);
  out.env = pattern_scope<F>(p.env);
  out.binding = pattern_scope<F>(p.binding);
  return out;
}

}  // namespace

// Only an omitted list becomes the wildcard; a list given as empty stays empty.
std::vector<std::string> operation_wildcard_if_omitted(const std::optional<std::vector<std::string>>& operations) {
  return operations ? *operations : std::vector<std::string>{"*"};
}

// Same rule as for operations, but the wildcard for resources is ** and not *.
std::vector<std::string> resource_wildcard_if_omitted(const std::optional<std::vector<std::string>>& resources) {
  return resources ? *resources : std::vector<std::string>{"**"};
}

protocol::v1::PatternPermissionScope default_network_egress_scope() { return egress_scope<ProtocolForms>(); }
vmconfig::PatternPermissionScope default_network_egress_scope_config() { return egress_scope<DocumentForms>(); }

protocol::v1::PermissionsPolicy permissions_policy(const KorvaneConfig& config) {
  return policy_of<ProtocolForms>(config.permissions);
}

// Digits are added from the left, so 0o755 goes through 7 and 61 to 493. The largest accepted text
// is 37777777777; 40000000000 is one more and fails as too large.
std::expected<std::uint32_t, std::string> parse_octal_mode(std::string_view text) {
  while (text.starts_with("0o")) text.remove_prefix(2);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '7') return std::unexpected("invalid digit found in string");
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    // Capping the value keeps the next multiplication by 8 well inside 64 bits, however long the
    // text is. The loop still runs on, so a bad digit further along is reported in preference to
    // the overflow.
    if (value > 0xFFFFFFFFu) overflow = true, value = 0xFFFFFFFFu;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return static_cast<std::uint32_t>(value);
}

std::expected<vmconfig::RootFilesystemEntry, ClientError> serialize_filesystem_entry_config_for_sidecar(
    const FilesystemEntry& entry) {
  auto mode = parse_octal_mode(entry.mode);
  if (!mode)
    return std::unexpected(
        sidecar_error("invalid root filesystem mode " + entry.mode + " for " + entry.path + ": " + mode.error()));
  vmconfig::RootFilesystemEntry out;
  out.path = entry.path;
  // The cast carries the number over unchanged, so both enums must keep their values in step; the
  // same holds for the encoding below.
  out.kind = static_cast<vmconfig::RootFilesystemEntryKind>(entry.type);
  out.mode = *mode;
  out.uid = entry.uid;
  out.gid = entry.gid;
  out.content = entry.content;
  if (entry.encoding) out.encoding = static_cast<vmconfig::RootFilesystemEntryEncoding>(*entry.encoding);
  out.target = entry.target;
  // One execute bit for owner, group or others is enough: 0755 & 0111 is nonzero, 0644 & 0111 is
  // zero. Entries that are not files stay false even with such bits, as directories usually have
  // them.
  out.executable = entry.type == DirEntryType::File && (*mode & 0111) != 0;
  return out;
}

std::expected<vmconfig::CreateVmConfig, ClientError> serialize_create_vm_config_for_sidecar(const KorvaneConfig& config) {
  const RootFilesystemConfig& root = config.root_filesystem;
  vmconfig::CreateVmConfig doc;
  doc.root_filesystem.mode =
      root.mode == RootFilesystemMode::ReadOnly ? vmconfig::RootFilesystemMode::ReadOnly : vmconfig::RootFilesystemMode::Ephemeral;
  doc.root_filesystem.disable_default_base_layer = root.disable_default_base_layer;
  if (root.type == RootFilesystemKind::Native) {
    // A native root comes from its plugin alone, so lowers are refused rather than silently
    // dropped, and the plugin must be there before it is dereferenced below.
    if (!root.lowers.empty()) return std::unexpected(sidecar_error("native root filesystems do not support rootFilesystem.lowers"));
    if (!root.native_plugin)
      return std::unexpected(sidecar_error("rootFilesystem.nativePlugin is required for type \"native\""));
    // A plugin without a config gets an empty JSON object, not null.
    doc.native_root = vmconfig::NativeRootFilesystemConfig{
        {root.native_plugin->id, root.native_plugin->config.value_or(nlohmann::json::object())},
        root.mode == RootFilesystemMode::ReadOnly};
  } else {
    if (root.native_plugin) return std::unexpected(sidecar_error("rootFilesystem.nativePlugin requires type \"native\""));
    // Lowers keep their configured order. One bad entry in a snapshot fails the whole document.
    for (const RootLowerInput& lower : root.lowers) {
      if (std::holds_alternative<BundledBaseFilesystem>(lower)) {
        doc.root_filesystem.lowers.emplace_back(vmconfig::BundledBaseFilesystemLower{});
        continue;
      }
      vmconfig::SnapshotLower snapshot;
      for (const FilesystemEntry& e : std::get<RootSnapshotExport>(lower).source.filesystem.entries) {
        auto converted = serialize_filesystem_entry_config_for_sidecar(e);
        if (!converted) return std::unexpected(std::move(converted.error()));
        snapshot.entries.push_back(std::move(*converted));
      }
      doc.root_filesystem.lowers.emplace_back(std::move(snapshot));
    }
  }

  doc.permissions = policy_of<DocumentForms>(config.permissions);

  if (config.limits) {
    // The client's limits reach the document type by way of their serialized form, so the two
    // types must agree on it. Each half of the trip has its own error text.
    auto value = config.limits->serialize();
    if (!value) return std::unexpected(sidecar_error("failed to serialize VM limits config: " + value.error().text()));
    auto limits = vmconfig::VmLimitsConfig::deserialize(*value);
    if (!limits) return std::unexpected(sidecar_error("failed to encode VM limits config: " + limits.error().text()));
    doc.limits = std::move(*limits);
  }

  doc.loopback_exempt_ports = config.loopback_exempt_ports;
  if (config.allowed_node_builtins)
    doc.js_runtime = vmconfig::JsRuntimeConfig{vmconfig::JsPlatform::Node, vmconfig::JsModuleResolution::Node,
                                               config.allowed_node_builtins, std::nullopt};
  doc.bootstrap_commands = std::vector<std::string>{"node", "npm", "npx", "python", "python3"};
  return doc;
}

std::expected<std::string, ClientError> json_utf8(const nlohmann::json& value, std::string_view context) {
  try {
    // dump throws when a string in the value is not valid UTF-8; the catch turns that into an
    // ordinary error result.
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(sidecar_error("failed to serialize " + std::string(context) + ": " + e.what()));
  }
}

}  // namespace korvane::client
