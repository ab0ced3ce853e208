/*
 * Decodes the permission block from JSON, working from the whole block down to a single rule. The
 * Permissions record names the sections, and each section goes through decode_section, which
 * accepts either a bare mode or a rule set. Rule sets share one template, so file-system and
 * pattern rules differ only in their own record tables. Nothing is merged or evaluated here; the
 * result keeps the shape of the document.
 */
#include "client/config/config_permissions.hpp"

namespace korvane::client {

using json::Presence;
using json::UnknownKeys;

namespace {

// Shared by the two public rule-set overloads and by decode_section. Each Rule type gets its own
// instance and with it its own static record, built on the first call and reused afterwards.
template <class Rule>
json::Result<RulePermissions<Rule>> decode_rule_set(json::Reader& r) {
  using Set = RulePermissions<Rule>;
  // `default` may be left out of the object but not out of the array.
  static const json::Record<Set> record{"RulePermissions", UnknownKeys::Skip,
                                        {json::field<&Set::default_mode>("default", Presence::OptionalInObject),
                                         json::field<&Set::rules>("rules", Presence::Required)}};
  return json::decode_record(r, record);
}

// A section: a bare mode or a rule set, tried on the buffered value.
template <class Rule>
json::Result<std::variant<PermissionMode, RulePermissions<Rule>>> decode_section(json::Reader& r,
                                                                                 std::string_view name) {
  using Section = std::variant<PermissionMode, RulePermissions<Rule>>;
  // The alternatives are tried in the order listed, the mode first. The text "deny" ends in the
  // first one as PermissionMode::Deny, while {"default":"deny","rules":[]} is no mode word and is
  // left to the second.
  return json::decode_untagged<Section>(
      r, name,
      {[](json::Reader& t) -> json::Result<Section> {
         auto mode = decode(t, json::Tag<PermissionMode>{});
         if (!mode) return std::unexpected(std::move(mode.error()));
         return Section(*mode);
       },
       [](json::Reader& t) -> json::Result<Section> {
         auto set = decode_rule_set<Rule>(t);
         if (!set) return std::unexpected(std::move(set.error()));
         // The set is a local result, so moving it hands over the rules vector without copying the
         // strings of each rule.
         return Section(std::move(*set));
       }});
}

}  // namespace

// Serves three places: a bare section, the "default" of a rule set and the "mode" of a single
// rule. A new word added here is therefore accepted in all of them.
json::Result<PermissionMode> decode(json::Reader& r, json::Tag<PermissionMode>) {
  static constexpr std::array<json::Word<PermissionMode>, 2> words{
      {{"allow", PermissionMode::Allow}, {"deny", PermissionMode::Deny}}};
  return json::decode_word(r, words);
}

// A rule must state its mode, but operations and paths may be missing. They then stay nullopt,
// which whoever applies the rule can tell apart from an empty list.
json::Result<FsPermissionRule> decode(json::Reader& r, json::Tag<FsPermissionRule>) {
  static const json::Record<FsPermissionRule> record{
      "FsPermissionRule", UnknownKeys::Skip,
      {json::field<&FsPermissionRule::mode>("mode", Presence::Required),
       json::field<&FsPermissionRule::operations>("operations"), json::field<&FsPermissionRule::paths>("paths")}};
  return json::decode_record(r, record);
}

// Same form as the file-system rule except that the list is read from "patterns"; a "paths" key is
// not a field of this record.
json::Result<PatternPermissionRule> decode(json::Reader& r, json::Tag<PatternPermissionRule>) {
  static const json::Record<PatternPermissionRule> record{
      "PatternPermissionRule", UnknownKeys::Skip,
      {json::field<&PatternPermissionRule::mode>("mode", Presence::Required),
       json::field<&PatternPermissionRule::operations>("operations"),
       json::field<&PatternPermissionRule::patterns>("patterns")}};
  return json::decode_record(r, record);
}

json::Result<RulePermissions<FsPermissionRule>> decode(json::Reader& r,
                                                       json::Tag<RulePermissions<FsPermissionRule>>) {
  return decode_rule_set<FsPermissionRule>(r);
}

json::Result<RulePermissions<PatternPermissionRule>> decode(json::Reader& r,
                                                            json::Tag<RulePermissions<PatternPermissionRule>>) {
  return decode_rule_set<PatternPermissionRule>(r);
}

json::Result<FsPermissions> decode(json::Reader& r, json::Tag<FsPermissions>) {
  return decode_section<FsPermissionRule>(r, "FsPermissions");
}

json::Result<PatternPermissions> decode(json::Reader& r, json::Tag<PatternPermissions>) {
  return decode_section<PatternPermissionRule>(r, "PatternPermissions");
}

// No section is marked Required, so {} gives a block with every optional empty. Only fs is read
// with path rules; the other sections share the PatternPermissions decoder. The JSON key is
// childProcess although the member is child_process.
json::Result<Permissions> decode(json::Reader& r, json::Tag<Permissions>) {
  static const json::Record<Permissions> record{
      "Permissions", UnknownKeys::Skip,
      {json::field<&Permissions::fs>("fs"), json::field<&Permissions::network>("network"),
       json::field<&Permissions::child_process>("childProcess"), json::field<&Permissions::process>("process"),
       json::field<&Permissions::env>("env"), json::field<&Permissions::binding>("binding")}};
  return json::decode_record(r, record);
}

}  // namespace korvane::client
