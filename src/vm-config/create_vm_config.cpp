/*
 * Writes the VM creation record as one JSON object, through a single writer shared by all helpers.
 * The top-level method emits the members in a fixed order and hands nested values to callbacks, in
 * which each helper opens and closes its own object or array. Enum values become their document
 * words through the overloads of one function. Unset optionals leave their key out, and so do
 * certain empty lists, while a few members are written in every case.
 */
#include "vm-config/create_vm_config.hpp"

#include <string_view>

namespace korvane::vmconfig {

namespace {

// Anything but ReadOnly comes out as "ephemeral", so a further mode needs a branch of its own
// here.
std::string_view word(RootFilesystemMode m) { return m == RootFilesystemMode::ReadOnly ? "read-only" : "ephemeral"; }

std::string_view word(RootFilesystemEntryKind k) {
  switch (k) {
    case RootFilesystemEntryKind::File: return "file";
    case RootFilesystemEntryKind::Directory: return "directory";
    case RootFilesystemEntryKind::Symlink: return "symlink";
  }
  // Reached only by a value outside the enumerators. A new enumerator needs a case above, or its
  // word would be empty.
  return {};
}

std::string_view word(RootFilesystemEntryEncoding e) { return e == RootFilesystemEntryEncoding::Base64 ? "base64" : "utf8"; }

std::string_view word(PermissionMode m) {
  switch (m) {
    case PermissionMode::Allow: return "allow";
    case PermissionMode::Ask: return "ask";
    case PermissionMode::Deny: return "deny";
  }
  return {};
}

std::string_view word(JsPlatform p) {
  switch (p) {
    case JsPlatform::Node: return "node";
    case JsPlatform::Browser: return "browser";
    case JsPlatform::Neutral: return "neutral";
    case JsPlatform::Bare: return "bare";
  }
  return {};
}

std::string_view word(JsModuleResolution m) {
  switch (m) {
    case JsModuleResolution::Node: return "node";
    case JsModuleResolution::Relative: return "relative";
    case JsModuleResolution::None: return "none";
  }
  return {};
}

// For lists where empty and absent mean the same to the document: a rule with neither operations
// nor paths is just {"mode":"allow"}.
void texts_if_any(json::JsonWriter& w, std::string_view key, const std::vector<std::string>& texts) {
  if (!texts.empty()) w.member(key, texts);
}

// The optional members depend on being set, not on their value: a uid of 0 or an empty content is
// still written. Nothing here checks that content or target suits the kind.
void write_entry(json::JsonWriter& w, const RootFilesystemEntry& e) {
  w.begin_object();
  w.member("path", e.path);
  w.member("kind", word(e.kind));
  // JSON has no octal notation, so a mode of 0644 goes out as 420.
  if (e.mode) w.member("mode", std::uint64_t{*e.mode});
  if (e.uid) w.member("uid", std::uint64_t{*e.uid});
  if (e.gid) w.member("gid", std::uint64_t{*e.gid});
  if (e.content) w.member("content", std::string_view(*e.content));
  if (e.encoding) w.member("encoding", word(*e.encoding));
  if (e.target) w.member("target", std::string_view(*e.target));
  w.member("executable", e.executable);
  w.end_object();
}

void write_entries(json::JsonWriter& w, const std::vector<RootFilesystemEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
}

void write_rule(json::JsonWriter& w, const FsPermissionRule& r) {
  w.begin_object();
  w.member("mode", word(r.mode));
  texts_if_any(w, "operations", r.operations);
  texts_if_any(w, "paths", r.paths);
  w.end_object();
}

void write_rule(json::JsonWriter& w, const PatternPermissionRule& r) {
  w.begin_object();
  w.member("mode", word(r.mode));
  texts_if_any(w, "operations", r.operations);
  texts_if_any(w, "patterns", r.patterns);
  w.end_object();
}

// A scope takes one of two shapes: a bare word such as "deny", or an object such as
// {"default":"deny","rules":[{"mode":"allow","paths":["/tmp"]}]}. The rule type selects the
// write_rule overload, and with it the key "paths" or "patterns".
template <class Rule>
void write_scope(json::JsonWriter& w, const std::variant<PermissionMode, PermissionRuleSet<Rule>>& scope) {
  if (const auto* mode = std::get_if<PermissionMode>(&scope)) {
    w.string(word(*mode));
    return;
  }
  const auto& set = std::get<PermissionRuleSet<Rule>>(scope);
  w.begin_object();
  if (set.default_mode) w.member("default", word(*set.default_mode));
  // Written even with no rules, so the object form always carries a "rules" array.
  w.member("rules", [&] {
    w.begin_array();
    for (const auto& r : set.rules) write_rule(w, r);
    w.end_array();
  });
  w.end_object();
}

void write_permissions(json::JsonWriter& w, const PermissionsPolicy& p) {
  w.begin_object();
  // Generic because the fs scope has another type than the rest. An unset scope leaves no key, so
  // a policy with none set becomes {}.
  auto scope = [&](std::string_view key, const auto& s) {
    if (s) w.member(key, [&] { write_scope(w, *s); });
  };
  scope("fs", p.fs);
  scope("network", p.network);
  scope("childProcess", p.child_process);
  scope("process", p.process);
  scope("env", p.env);
  scope("binding", p.binding);
  w.end_object();
}

void write_root(json::JsonWriter& w, const RootFilesystemConfig& root) {
  w.begin_object();
  w.member("mode", word(root.mode));
  w.member("disableDefaultBaseLayer", root.disable_default_base_layer);
  if (!root.lowers.empty())
    w.member("lowers", [&] {
      w.begin_array();
      // Layers go out in the order of the vector.
      for (const auto& lower : root.lowers) {
        w.begin_object();
        if (const auto* snap = std::get_if<SnapshotLower>(&lower)) {
          w.member("kind", std::string_view("snapshot"));
          w.member("entries", [&] { write_entries(w, snap->entries); });
        } else {
          // The variant has just one other alternative, so no test is made; a third kind of layer
          // would be labelled as this one unless it gets its own branch.
          w.member("kind", std::string_view("bundledBaseFilesystem"));
        }
        w.end_object();
      }
      w.end_array();
    });
  if (!root.bootstrap_entries.empty()) w.member("bootstrapEntries", [&] { write_entries(w, root.bootstrap_entries); });
  w.end_object();
}

}  // namespace

// Opens its own writer on the caller's string and closes the object before returning, so the text
// is complete after one call.
void CreateVmConfig::write(std::string& out) const {
  json::JsonWriter w(out);
  w.begin_object();
  if (cwd) w.member("cwd", std::string_view(*cwd));
  if (!env.empty())
    w.member("env", [&] {
      w.begin_object();
      // The map iterates in key order, so equal environments give the same text whatever the order
      // of insertion.
      for (const auto& [k, v] : env) w.member(k, std::string_view(v));
      w.end_object();
    });
  // The one member written unconditionally. A default-constructed config therefore gives
  // {"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false}}.
  w.member("rootFilesystem", [&] { write_root(w, root_filesystem); });
  if (permissions) w.member("permissions", [&] { write_permissions(w, *permissions); });
  if (limits) w.member("limits", [&] { limits->serialize(w); });
  // Presence follows the optional alone: a DNS config that is set but has no servers or overrides
  // is written as an empty object.
  if (dns)
    w.member("dns", [&] {
      w.begin_object();
      texts_if_any(w, "nameServers", dns->name_servers);
      if (!dns->overrides.empty())
        w.member("overrides", [&] {
          w.begin_object();
          // A host with an empty address list keeps its key, unlike an empty nameServers list.
          for (const auto& [host, addresses] : dns->overrides) w.member(host, addresses);
          w.end_object();
        });
      w.end_object();
    });
  if (native_root)
    w.member("nativeRoot", [&] {
      w.begin_object();
      w.member("plugin", [&] {
        w.begin_object();
        w.member("id", std::string_view(native_root->plugin.id));
        if (!native_root->plugin.config.is_null()) w.member("config", [&] { w.value(native_root->plugin.config); });
        w.end_object();
      });
      w.member("readOnly", native_root->read_only);
      w.end_object();
    });
  if (listen)
    w.member("listen", [&] {
      w.begin_object();
      // Each bound is written on its own, so a document may carry just one of them; their order is
      // not compared.
      if (listen->port_min) w.member("portMin", std::uint64_t{*listen->port_min});
      if (listen->port_max) w.member("portMax", std::uint64_t{*listen->port_max});
      if (listen->allow_privileged) w.member("allowPrivileged", *listen->allow_privileged);
      w.end_object();
    });
  if (!loopback_exempt_ports.empty())
    w.member("loopbackExemptPorts", [&] {
      w.begin_array();
      for (auto port : loopback_exempt_ports) w.unsigned_number(port);
      w.end_array();
    });
  if (js_runtime)
    w.member("jsRuntime", [&] {
      w.begin_object();
      w.member("platform", word(js_runtime->platform));
      w.member("moduleResolution", word(js_runtime->module_resolution));
      // Tests whether the list is set, not whether it has items, so an empty list of allowed
      // builtins stays distinct from none given.
      if (js_runtime->allowed_builtins) w.member("allowedBuiltins", *js_runtime->allowed_builtins);
      if (js_runtime->high_resolution_time) w.member("highResolutionTime", *js_runtime->high_resolution_time);
      w.end_object();
    });
  // As with the builtins, an empty but set list is still written.
  if (bootstrap_commands) w.member("bootstrapCommands", *bootstrap_commands);
  w.end_object();
}

std::string CreateVmConfig::to_json_text() const {
  std::string out;
  // Only a starting capacity; the string grows as needed for longer documents.
  out.reserve(128);
  write(out);
  return out;
}

}  // namespace korvane::vmconfig
