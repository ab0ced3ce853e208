// The permission block of the client configuration: six optional sections,
// each a bare mode or a rule set, stored exactly as written.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json_record.hpp"

namespace korvane::client {

enum class PermissionMode { Allow, Deny };

// The decoder fills this from one object: "rules" must be there, even if it is an empty list,
// while "default" may be missing. The rules stay in a vector, so their order is kept.
template <class Rule>
struct RulePermissions {
  // Stays nullopt when no default was written, so a reader of the configuration can tell that from
  // an explicit "allow" or "deny".
  std::optional<PermissionMode> default_mode;  // the JSON key "default"
  std::vector<Rule> rules;
  friend bool operator==(const RulePermissions&, const RulePermissions&) = default;
};

struct FsPermissionRule {
  // Allow is only the value of a rule built in code without a mode; a decoded rule has to state
  // one, since the record marks it Required.
  PermissionMode mode = PermissionMode::Allow;
  // nullopt means that the key was absent, an engaged empty vector that [] was written; the
  // defaulted comparison treats the two as different.
  std::optional<std::vector<std::string>> operations;
  std::optional<std::vector<std::string>> paths;
  friend bool operator==(const FsPermissionRule&, const FsPermissionRule&) = default;
};

// A type of its own rather than a reuse of FsPermissionRule, so that overload choice by type leads
// to the record that reads "patterns".
struct PatternPermissionRule {
  PermissionMode mode = PermissionMode::Allow;
  std::optional<std::vector<std::string>> operations;
  std::optional<std::vector<std::string>> patterns;
  friend bool operator==(const PatternPermissionRule&, const PatternPermissionRule&) = default;
};

using FsPermissions = std::variant<PermissionMode, RulePermissions<FsPermissionRule>>;
using PatternPermissions = std::variant<PermissionMode, RulePermissions<PatternPermissionRule>>;

struct Permissions {
  std::optional<FsPermissions> fs;
  std::optional<PatternPermissions> network;
  std::optional<PatternPermissions> child_process;
  std::optional<PatternPermissions> process;
  std::optional<PatternPermissions> env;
  std::optional<PatternPermissions> binding;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

json::Result<PermissionMode> decode(json::Reader& r, json::Tag<PermissionMode>);
json::Result<FsPermissionRule> decode(json::Reader& r, json::Tag<FsPermissionRule>);
json::Result<PatternPermissionRule> decode(json::Reader& r, json::Tag<PatternPermissionRule>);
json::Result<RulePermissions<FsPermissionRule>> decode(json::Reader& r, json::Tag<RulePermissions<FsPermissionRule>>);
json::Result<RulePermissions<PatternPermissionRule>> decode(json::Reader& r,
                                                            json::Tag<RulePermissions<PatternPermissionRule>>);
json::Result<FsPermissions> decode(json::Reader& r, json::Tag<FsPermissions>);
json::Result<PatternPermissions> decode(json::Reader& r, json::Tag<PatternPermissions>);
json::Result<Permissions> decode(json::Reader& r, json::Tag<Permissions>);

}  // namespace korvane::client
