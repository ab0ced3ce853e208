// The factory document and the records embedded in it, read from text.
#include <gtest/gtest.h>

#include <string>

#include "client/config/config_json.hpp"

namespace korvane::client {
namespace {

// Parses a document that should be accepted. A rejection is recorded as a non-fatal failure and a
// default document is returned, so the caller's later checks still run.
KorvaneConfigJson parse_ok(const std::string& text) {
  auto doc = parse_korvane_config_json(text);
  // The conditional is needed because error() may only be read when there is no value. The
  // streamed text is evaluated only when the expectation fails.
  EXPECT_TRUE(doc.has_value()) << text << " -> " << (doc ? "" : doc.error().text());
  return doc.value_or(KorvaneConfigJson{});
}

// The full reason, with its position.
std::string parse_err(const std::string& text) {
  // An accepted document both fails the expectation and yields "<accepted>", which then shows up
  // in the caller's string comparison too.
  auto doc = parse_korvane_config_json(text);
  EXPECT_FALSE(doc.has_value()) << text;
  return doc ? std::string("<accepted>") : doc.error().text();
}

// The reason without its position.
std::string message(const std::string& text) {
  // Unlike parse_err, this records no failure itself. An unexpectedly accepted document surfaces
  // only as "<accepted>" in the caller's comparison, so the result has to be compared.
  auto doc = parse_korvane_config_json(text);
  return doc ? std::string("<accepted>") : doc.error().message;
}

// One rejected input and its exact reason. text is a whole document in RejectionsWithPositions,
// but only the value of one key in the permissions and root filesystem tables, where a helper
// wraps it.
struct ErrorCase {
  const char* text;
  const char* reason;
};

// An empty array is the positional form with every field left out, so it must equal the empty
// object. Whitespace on either side of the value is allowed.
TEST(ConfigJson, DefaultDocuments) {
  for (const char* text : {"{}", "[]", " { } \n", "\t[ ]\r\n"}) EXPECT_EQ(parse_ok(text), KorvaneConfigJson{}) << text;
}

TEST(ConfigJson, RejectionsWithPositions) {
  const ErrorCase cases[] = {
      {"null", "invalid type: null, expected struct KorvaneConfigJson at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct KorvaneConfigJson at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct KorvaneConfigJson at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"{\"software\":null}", "invalid type: null, expected a sequence at line 1 column 16"},
      {"{\"mounts\":null}", "invalid type: null, expected a sequence at line 1 column 14"},
      {"{\"packages\":null}", "invalid type: null, expected a sequence at line 1 column 16"},
      {"{\"loopbackExemptPorts\":[65536]}", "invalid value: integer `65536`, expected u16 at line 1 column 29"},
      {"{\"loopbackExemptPorts\":[-1]}", "invalid value: integer `-1`, expected u16 at line 1 column 26"},
      {"{\"loopbackExemptPorts\":[1.5]}", "invalid type: floating point `1.5`, expected u16 at line 1 column 27"},
      {"{\"Software\":[]}",
       "unknown field `Software`, expected one of `software`, `packages`, `packagesMountAt`, `agentConfigs`, "
       "`additionalInstructions`, `loopbackExemptPorts`, `allowedNodeBuiltins`, `permissions`, `mounts`, "
       "`rootFilesystem`, `limits`, `sidecar` at line 1 column 11"},
      {"{\"packages\":[],\"packages\":[]}", "duplicate field `packages` at line 1 column 25"},
      {"{\"mounts\":[{\"path\":\"/m\"}]}", "missing field `plugin` at line 1 column 23"},
      {"{\"packages\":[{\"packagePath\":\"/p\",\"extra\":1}]}",
       "unknown field `extra`, expected `packagePath` at line 1 column 40"},
      {"{\"packages\":[{}]}", "missing field `packagePath` at line 1 column 14"},
      {"{\"packages\":[[]]}", "invalid length 0, expected struct PackageJson with 1 element at line 1 column 14"},
      {"{\"mounts\":[[\"/m\"]]}", "invalid length 1, expected struct NativeMountJson with 3 elements at line 1 column 16"},
      {"{\"mounts\":[{\"path\":\"/m\",\"plugin\":{\"id\":\"p\"},\"ro\":1}]}",
       "unknown field `ro`, expected one of `path`, `plugin`, `readOnly` at line 1 column 48"},
      {"{\"sidecar\":{\"pool\":\"a\",\"name\":1}}", "unknown field `name`, expected `pool` at line 1 column 29"},
      {"{\n  \"x\": 1\n}",
       "unknown field `x`, expected one of `software`, `packages`, `packagesMountAt`, `agentConfigs`, "
       "`additionalInstructions`, `loopbackExemptPorts`, `allowedNodeBuiltins`, `permissions`, `mounts`, "
       "`rootFilesystem`, `limits`, `sidecar` at line 2 column 5"},
      {"[[],[],null,[],null,[],null,null,[],null,null,null,1]", "trailing characters at line 1 column 52"},
      // Malformed text: the reader's own reasons.
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"software\":[],}", "trailing comma at line 1 column 16"},
      {"{\"software\" []}", "expected `:` at line 1 column 13"},
      {"{\"software\":[}", "expected value at line 1 column 14"},
      {"{\"software\":[] \"packages\":[]}", "expected `,` or `}` at line 1 column 16"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"packagesMountAt\":nul}", "expected ident at line 1 column 23"},
      {"{\"packagesMountAt\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"packagesMountAt\":\"\\x\"}", "invalid escape at line 1 column 22"},
      {"{\"packagesMountAt\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 26"},
      {"{\"loopbackExemptPorts\":[01]}", "invalid number at line 1 column 26"},
      {"{\"loopbackExemptPorts\":[1e999]}", "number out of range at line 1 column 29"},
  };
  // Comparing the full text pins wording and position together, so a change in when a character is
  // consumed fails here even if the message stays the same.
  for (const auto& c : cases) EXPECT_EQ(parse_err(c.text), c.reason) << c.text;
}

TEST(ConfigJson, EveryKeyObjectAndArrayForms) {
  // Each key the reader knows appears once, with a value that is present even where it is empty,
  // so that presence and absence can be told apart below.
  const auto obj = parse_ok(R"({
    "software": [{"package": "cowsay"}],
    "packages": [{"packagePath": "/a"}, {"packagePath": "/b"}],
    "packagesMountAt": "/pkgs",
    "agentConfigs": [1, "x", null, {}],
    "additionalInstructions": "be nice",
    "loopbackExemptPorts": [80, 80, 0, 65535],
    "allowedNodeBuiltins": [],
    "permissions": {},
    "mounts": [{"path": "/m", "plugin": {"id": "p"}}],
    "rootFilesystem": {},
    "limits": {},
    "sidecar": {}
  })");
  // An absent version stays nullopt, and an absent kind falls back to WasmCommands.
  EXPECT_EQ(obj.software, (std::vector<SoftwareInput>{{"cowsay", std::nullopt, SoftwareKind::WasmCommands}}));
  EXPECT_EQ(obj.packages, (std::vector<PackageJson>{{"/a"}, {"/b"}}));
  EXPECT_EQ(obj.packages_mount_at, "/pkgs");
  // Agent configs are kept as raw JSON of mixed kinds, and a null inside the list remains an
  // element instead of being dropped.
  EXPECT_EQ(obj.agent_configs, (std::vector<nlohmann::json>{1, "x", nullptr, nlohmann::json::object()}));
  EXPECT_EQ(obj.additional_instructions, "be nice");
  // The port list keeps order and duplicates, and both ends of the u16 range, 0 and 65535, are
  // accepted.
  EXPECT_EQ(obj.loopback_exempt_ports, (std::vector<std::uint16_t>{80, 80, 0, 65535}));
  // An empty list is different from no list: [] must give an engaged optional holding an empty
  // vector. The fatal assertion stops the test before the next line dereferences an empty
  // optional.
  ASSERT_TRUE(obj.allowed_node_builtins.has_value());
  EXPECT_TRUE(obj.allowed_node_builtins->empty());
  // An engaged optional is compared with a plain value here, which is false for nullopt. The check
  // therefore proves that {} made the section present, not merely that it holds defaults. The same
  // goes for the root filesystem, limits and sidecar checks.
  EXPECT_EQ(obj.permissions, Permissions{});
  EXPECT_EQ(obj.mounts, (std::vector<NativeMountJson>{{"/m", {"p", std::nullopt}, false}}));
  EXPECT_EQ(obj.root_filesystem, RootFilesystemConfig{});
  EXPECT_EQ(obj.limits, KorvaneLimits{});
  EXPECT_EQ(obj.sidecar, SidecarJson{});

  // The positional form takes values in the order in which the unknown-field message lists the
  // names. Records inside it may be positional too: ["/m",["p"]] leaves out the plugin config and
  // readOnly, which then take their defaults.
  const auto arr = parse_ok(
      R"([[{"package":"cowsay"}],[{"packagePath":"/a"},{"packagePath":"/b"}],"/pkgs",[1,"x",null,{}],"be nice",)"
      R"([80,80,0,65535],[],{},[["/m",["p"]]],{},{},{}])");
  // Comparing whole documents means both spellings must agree in every compared field, including
  // the ones checked one by one above.
  EXPECT_EQ(arr, obj);
}

TEST(ConfigJson, NullsAndAbsences) {
  // Null counts as absent for these optional keys, whereas software, packages and mounts reject
  // null because they need a sequence.
  const auto nulls = parse_ok(
      R"({"packagesMountAt":null,"additionalInstructions":null,"allowedNodeBuiltins":null,"permissions":null,)"
      R"("rootFilesystem":null,"limits":null,"sidecar":null})");
  EXPECT_EQ(nulls, KorvaneConfigJson{});
  // Null inside the sidecar record clears only the pool. The record itself is still present, since
  // a missing one would not equal SidecarJson{}.
  EXPECT_EQ(parse_ok(R"({"sidecar":{"pool":null}})").sidecar, SidecarJson{});
  EXPECT_EQ(parse_ok(R"({"sidecar":{"pool":""}})").sidecar, SidecarJson{""});
  EXPECT_EQ(parse_ok(R"({"sidecar":["p"]})").sidecar, SidecarJson{"p"});
  // The second element of a positional plugin is its config, and a positional record may sit
  // inside a mount written as an object.
  EXPECT_EQ(parse_ok(R"({"mounts":[{"path":"/m","plugin":["p",{"a":1}],"readOnly":true}]})").mounts,
            (std::vector<NativeMountJson>{{"/m", {"p", nlohmann::json{{"a", 1}}}, true}}));
  // The same key twice is rejected even with equal values, also after null.
  EXPECT_EQ(message(R"({"sidecar":null,"sidecar":null})"), "duplicate field `sidecar`");
}

// Objects and arrays count towards the same limit, and 128 levels are the most that are accepted.
TEST(ConfigJson, NestingLimit) {
  // The outer object is the first level, so only depth - 1 arrays are added: nested(128) has one
  // object and 127 arrays.
  auto nested = [](int depth) {
    return "{\"agentConfigs\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  // The result is not needed, because parse_ok itself records a failure if the document is
  // rejected.
  parse_ok(nested(128));
  // The text before the first bracket is 16 characters long, and the 128th bracket opens level
  // 129, so the error falls at column 16 + 128 = 144.
  EXPECT_EQ(parse_err(nested(129)), "recursion limit exceeded at line 1 column 144");
}

// ---- embedded records ----

Permissions perms_ok(const std::string& value) {
  // The value is embedded unquoted, so callers pass JSON text: a string needs its own quotes.
  auto doc = parse_ok("{\"permissions\":" + value + "}");
  // A document can parse and still have no permissions, for instance when the value is null. That
  // is reported here, since the default returned below would otherwise look like a valid empty
  // record.
  EXPECT_TRUE(doc.permissions.has_value()) << value;
  return doc.permissions.value_or(Permissions{});
}

// Positions are left out because the wrapper would shift the columns. The table can then state
// reasons that depend on the value alone.
std::string perms_err(const std::string& value) { return message("{\"permissions\":" + value + "}"); }

TEST(ConfigPermissions, Sections) {
  using FsSet = RulePermissions<FsPermissionRule>;
  using PatSet = RulePermissions<PatternPermissionRule>;
  // A section is either a single mode or a rule set. A mode may be written as a string or as an
  // object with the mode as its one key and null as its value.
  EXPECT_EQ(perms_ok(R"({"fs":"allow"})").fs, FsPermissions(PermissionMode::Allow));
  EXPECT_EQ(perms_ok(R"({"network":{"deny":null}})").network, PatternPermissions(PermissionMode::Deny));
  // A rule set needs the rules key, but the list may be empty. The default mode may be missing or
  // null, and unknown keys such as comment are ignored, unlike at the top level of the document.
  EXPECT_EQ(perms_ok(R"({"fs":{"rules":[]}})").fs, FsPermissions(FsSet{}));
  EXPECT_EQ(perms_ok(R"({"fs":{"default":null,"rules":[],"comment":1}})").fs, FsPermissions(FsSet{}));
  // With two keys this is no longer the single-key mode form. It is read as a rule set, where
  // allow is just an unknown key, so no default mode results.
  EXPECT_EQ(perms_ok(R"({"fs":{"allow":null,"rules":[]}})").fs, FsPermissions(FsSet{}));
  // The positional rule set is the default mode followed by the rules. A positional rule starts
  // with its mode and then its operations, as the process check shows.
  EXPECT_EQ(perms_ok(R"({"fs":["deny",[{"mode":"allow"}]]})").fs,
            FsPermissions(FsSet{PermissionMode::Deny, {{PermissionMode::Allow, std::nullopt, std::nullopt}}}));
  EXPECT_EQ(perms_ok(R"({"process":{"default":"allow","rules":[["deny",["exec"]]]}})").process,
            PatternPermissions(PatSet{PermissionMode::Allow,
                                      {{PermissionMode::Deny, std::vector<std::string>{"exec"}, std::nullopt}}}));
  // An empty operations list is kept as an empty vector, while a null one becomes nullopt. The
  // patterns key is unknown to an fs rule and is skipped.
  EXPECT_EQ(perms_ok(R"({"fs":{"rules":[{"mode":"allow","operations":[],"patterns":["x"]}]}})").fs,
            FsPermissions(FsSet{std::nullopt, {{PermissionMode::Allow, std::vector<std::string>{}, std::nullopt}}}));
  EXPECT_EQ(perms_ok(R"({"fs":{"rules":[{"mode":"deny","operations":null}]}})").fs,
            FsPermissions(FsSet{std::nullopt, {{PermissionMode::Deny, std::nullopt, std::nullopt}}}));
  // Names are case-sensitive and unknown sections are ignored, so a misspelt section leaves the
  // permissions at their defaults without an error.
  EXPECT_EQ(perms_ok(R"({"Fs":"deny"})"), Permissions{});
  // The positional form begins with fs and network. Sections past the end of the array stay unset,
  // and an empty array sets none.
  const auto arr = perms_ok(R"(["allow","deny"])");
  EXPECT_EQ(arr.fs, FsPermissions(PermissionMode::Allow));
  EXPECT_EQ(arr.network, PatternPermissions(PermissionMode::Deny));
  EXPECT_FALSE(arr.child_process || arr.process || arr.env || arr.binding);
  EXPECT_EQ(perms_ok("[]"), Permissions{});
}

TEST(ConfigPermissions, Rejections) {
  // Whatever goes wrong inside a section, the reason collapses into this one message, because the
  // value is tried against each form and the separate reasons are not kept.
  const char* fs_msg = "data did not match any variant of untagged enum FsPermissions";
  const char* pat_msg = "data did not match any variant of untagged enum PatternPermissions";
  // The rows cover both forms failing: a wrong or miscased mode, no rules key, an array of the
  // wrong length, and a fault deep within a rule. The last three lie outside any section and keep
  // their specific reasons. There are six sections, so a seventh positional element is trailing.
  const ErrorCase cases[] = {
      {R"({"fs":"ask"})", fs_msg},
      {R"({"fs":"Allow"})", fs_msg},
      {R"({"fs":1})", fs_msg},
      {R"({"fs":{}})", fs_msg},
      {R"({"fs":{"default":"allow"}})", fs_msg},
      {R"({"fs":["deny"]})", fs_msg},
      {R"({"fs":[]})", fs_msg},
      {R"({"fs":["deny",[],1]})", fs_msg},
      {R"({"fs":{"rules":[{"mode":"allow","mode":"deny"}]}})", fs_msg},
      {R"({"fs":{"rules":[{"operations":[]}]}})", fs_msg},
      {R"({"fs":{"rules":[{"mode":"allow","paths":[1]}]}})", fs_msg},
      {R"({"fs":{"rules":[[]]}})", fs_msg},
      {R"({"fs":{"rules":null}})", fs_msg},
      {R"({"process":"ask"})", pat_msg},
      {R"({"binding":{"allow":null,"deny":null}})", pat_msg},
      {R"({"fs":null,"fs":"allow"})", "duplicate field `fs`"},
      {R"("allow")", "invalid type: string \"allow\", expected struct Permissions"},
      {R"([null,null,null,null,null,null,null])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(perms_err(c.text), c.reason) << c.text;
  // The union message is placed after the buffered value.
  EXPECT_EQ(parse_err(R"({"permissions":{"fs":"ask"}})"),
            "data did not match any variant of untagged enum FsPermissions at line 1 column 26");
}

// Unlike perms_ok, this does not report a missing record. A null value would come back as the
// defaults, so a check against defaults does not prove that the record was present.
RootFilesystemConfig root_ok(const std::string& value) {
  auto doc = parse_ok("{\"rootFilesystem\":" + value + "}");
  return doc.root_filesystem.value_or(RootFilesystemConfig{});
}

// As with perms_err, only the reason is returned, because the wrapper would shift the columns.
std::string root_err(const std::string& value) { return message("{\"rootFilesystem\":" + value + "}"); }

TEST(ConfigRootFilesystem, Accepted) {
  EXPECT_EQ(root_ok("{}"), RootFilesystemConfig{});
  EXPECT_EQ(root_ok("[]"), RootFilesystemConfig{});
  // A null mode falls back to the default, but a null type is rejected, as the table in the next
  // test shows.
  EXPECT_EQ(root_ok(R"({"mode":null})"), RootFilesystemConfig{});
  EXPECT_EQ(root_ok(R"({"type":{"native":null}})").type, RootFilesystemKind::Native);
  // The reader judges the shape of each field, not their combination, so a native root together
  // with lowers gets through parsing.
  EXPECT_EQ(root_ok(R"({"type":"native","lowers":[["bundled-base-filesystem"]]})").type, RootFilesystemKind::Native) << "not checked here";
  // The outer order is type, mode, native plugin, disable flag, lowers. The first entry sets uid
  // to 4294967295, the largest u32. The second is positional and must fill content and encoding
  // with null to reach the link target in the eighth place.
  const auto full = root_ok(R"(["native","read-only",{"id":"p","config":{"k":[1]}},true,
      [{"kind":"bundled-base-filesystem","note":1},["bundled-base-filesystem"],
       {"kind":"snapshot-export","source":{"format":"f","filesystem":{"entries":[
         {"path":"/a","type":"file","mode":"0644","uid":4294967295,"gid":0,"content":"aGk=","encoding":"base64"},
         ["/l",{"symlink":null},"777",1,2,null,null,"/a"]]}}},
       {"kind":"snapshot-export","source":["f",[[]]]}]])");
  EXPECT_EQ(full.type, RootFilesystemKind::Native);
  EXPECT_EQ(full.mode, RootFilesystemMode::ReadOnly);
  // In this initializer the inner {1} becomes the array [1], matching the config that was read.
  EXPECT_EQ(full.native_plugin, (MountPlugin{"p", nlohmann::json{{"k", {1}}}}));
  EXPECT_TRUE(full.disable_default_base_layer);
  // Fatal on purpose, because the lines below index elements 0 to 3.
  ASSERT_EQ(full.lowers.size(), 4u);
  // The object form, with its ignored note key, and the one-element array form must give the same
  // alternative.
  EXPECT_EQ(full.lowers[0], RootLowerInput(BundledBaseFilesystem{}));
  EXPECT_EQ(full.lowers[1], RootLowerInput(BundledBaseFilesystem{}));
  // std::get throws if the third lower was read as another alternative, which fails the test.
  const auto& snap = std::get<RootSnapshotExport>(full.lowers[2]);
  EXPECT_EQ(snap.source.format, "f");
  // File modes remain text exactly as written, so "0644" and "777" are not normalised, and the
  // base64 content is stored without being decoded.
  EXPECT_EQ(snap.source.filesystem.entries,
            (std::vector<FilesystemEntry>{
                {"/a", DirEntryType::File, "0644", 4294967295u, 0, "aGk=", FilesystemEntryEncoding::Base64,
                 std::nullopt},
                {"/l", DirEntryType::Symlink, "777", 1, 2, std::nullopt, std::nullopt, "/a"}}));
  // The source here is ["f",[[]]]: the outer pair of brackets is the filesystem record and the
  // inner pair is its empty entries list.
  EXPECT_TRUE(std::get<RootSnapshotExport>(full.lowers[3]).source.filesystem.entries.empty());
}

TEST(ConfigRootFilesystem, Rejections) {
  // Lowers are read as a union like permission sections, so faults at any depth inside one give
  // this single message.
  const char* lower = "data did not match any variant of untagged enum RootLowerInput";
  // Builds a root filesystem value with one snapshot lower holding one entry. The argument is the
  // inside of the entry object, without its braces.
  auto entry = [](const std::string& fields) {
    return R"({"lowers":[{"kind":"snapshot-export","source":{"format":"f","filesystem":{"entries":[{)" + fields +
           "}]}}}]}";
  };
  // A complete, valid entry. It is used once with a bad encoding appended and once unchanged as
  // the accepted counterpart.
  const std::string base = R"("path":"/a","type":"file","mode":"0644","uid":0,"gid":0)";
  // Rows outside lowers keep their own reasons. The kind tag is stricter than the type field:
  // {"native":null} is accepted as a type, but the same spelling is refused for kind. A repeated
  // kind is refused even with equal values.
  const ErrorCase cases[] = {
      {"5", "invalid type: integer `5`, expected struct RootFilesystemConfig"},
      {R"({"type":"overlay","type":"overlay"})", "duplicate field `type`"},
      {R"({"type":"ext4"})", "unknown variant `ext4`, expected `overlay` or `native`"},
      {R"({"type":null})", "expected value"},
      {R"({"type":1})", "expected value"},
      {R"({"mode":"rw"})", "unknown variant `rw`, expected `ephemeral` or `read-only`"},
      {R"({"disableDefaultBaseLayer":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"disableDefaultBaseLayer":null})", "invalid type: null, expected a boolean"},
      {R"({"lowers":null})", "invalid type: null, expected a sequence"},
      {R"({"lowers":[{"note":1}]})", lower},
      {R"({"lowers":[{"kind":{"bundled-base-filesystem":null}}]})", lower},
      {R"({"lowers":[{"kind":"bundled-base-filesystem","kind":"bundled-base-filesystem"}]})", lower},
      {R"({"lowers":[{"kind":"snapshot-export"}]})", lower},
      {R"({"lowers":[{"kind":"snapshot"}]})", lower},
      {R"(["overlay",null,null,false,[],1])", "trailing characters"},
      {R"({"nativePlugin":[]})", "invalid length 0, expected struct MountPlugin with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_err(c.text), c.reason) << c.text;
  // Each string departs from a valid entry in one point: a numeric mode, a uid one above the u32
  // maximum, a negative uid, a missing uid, a gid of 1.0 that counts as floating point, and an
  // unknown encoding.
  for (const std::string& bad : std::vector<std::string>{R"("path":"/a","type":"file","mode":420,"uid":0,"gid":0)",
                                R"("path":"/a","type":"file","mode":"0644","uid":4294967296,"gid":0)",
                                R"("path":"/a","type":"file","mode":"0644","uid":-1,"gid":0)",
                                R"("path":"/a","type":"file","mode":"0644","gid":0)",
                                R"("path":"/a","type":"file","mode":"0644","uid":0,"gid":1.0)",
                                base + R"(,"encoding":"hex")"})
    EXPECT_EQ(root_err(entry(bad)), lower) << bad;
  // The unchanged entry has to pass. Without this, the rejections above could come from a mistake
  // in the wrapper instead of the altered field.
  EXPECT_EQ(root_ok(entry(base)).lowers.size(), 1u);
}

// items is the inside of the list, so one call can pass several comma-separated records.
std::vector<SoftwareInput> software_ok(const std::string& items) {
  return parse_ok("{\"software\":[" + items + "]}").software;
}

TEST(ConfigMounts, MountPluginAndSoftware) {
  // Goes through nativePlugin because that field is optional, which lets the same helper try null
  // as well as real plugins.
  auto plugin = [](const std::string& value) {
    auto doc = parse_ok("{\"rootFilesystem\":{\"nativePlugin\":" + value + "}}");
    return doc.root_filesystem->native_plugin;
  };
  EXPECT_EQ(plugin(R"({"id":"p"})"), (MountPlugin{"p", std::nullopt}));
  // A null config is the same as none, while {} and a bare string are kept as real values. Unknown
  // keys in a plugin are ignored.
  EXPECT_EQ(plugin(R"({"id":"p","config":null,"name":"x"})"), (MountPlugin{"p", std::nullopt}));
  EXPECT_EQ(plugin(R"({"id":"p","config":{}})"), (MountPlugin{"p", nlohmann::json::object()}));
  EXPECT_EQ(plugin(R"({"id":"p","config":"s"})"), (MountPlugin{"p", "s"}));
  EXPECT_EQ(plugin(R"(["p"])"), (MountPlugin{"p", std::nullopt}));
  EXPECT_EQ(plugin("null"), std::nullopt);

  // The positional order is package, version, kind. A kind may be a string or a single-key object
  // with null, and a null version holds the place so that kind can follow it.
  EXPECT_EQ(software_ok(R"({"package":"a"},{"package":"b","kind":"agent","version":null},)"
                        R"({"package":"c","kind":{"tool":null}},["d","1.0"],["e",null,"agent"])"),
            (std::vector<SoftwareInput>{{"a", std::nullopt, SoftwareKind::WasmCommands},
                                        {"b", std::nullopt, SoftwareKind::Agent},
                                        {"c", std::nullopt, SoftwareKind::Tool},
                                        {"d", "1.0", SoftwareKind::WasmCommands},
                                        {"e", std::nullopt, SoftwareKind::Agent}}));

  // Mounts and software are not read as unions, so the specific reason from inside the record
  // reaches the caller.
  auto mount_err = [](const std::string& plugin_value) {
    return message(R"({"mounts":[{"path":"/m","plugin":)" + plugin_value + "}]}");
  };
  auto soft_err = [](const std::string& item) { return message("{\"software\":[" + item + "]}"); };
  // The first member is the reason actually produced, computed while the array is built, and the
  // second is the expected one. A null kind is refused although leaving the key out is fine.
  const std::pair<std::string, std::string> cases[] = {
      {mount_err("1"), "invalid type: integer `1`, expected struct MountPlugin"},
      {mount_err("{}"), "missing field `id`"},
      {mount_err(R"({"id":"a","id":"b"})"), "duplicate field `id`"},
      {mount_err(R"({"id":5})"), "invalid type: integer `5`, expected a string"},
      {mount_err("[]"), "invalid length 0, expected struct MountPlugin with 2 elements"},
      {mount_err(R"(["p",null,1])"), "trailing characters"},
      {soft_err("true"), "invalid type: boolean `true`, expected struct SoftwareInput"},
      {soft_err("{}"), "missing field `package`"},
      {soft_err(R"({"package":"a","kind":"tool","kind":"tool"})"), "duplicate field `kind`"},
      {soft_err(R"({"package":"a","version":1})"), "invalid type: integer `1`, expected a string"},
      {soft_err(R"({"package":"a","kind":"Agent"})"),
       "unknown variant `Agent`, expected one of `wasm-commands`, `agent`, `tool`"},
      {soft_err(R"({"package":"a","kind":null})"), "expected value"},
      {soft_err("[]"), "invalid length 0, expected struct SoftwareInput with 3 elements"},
      {soft_err(R"(["a",null,"tool",1])"), "trailing characters"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ConfigLimits, Reading) {
  // Falls back to defaults when the section is missing, so comparing with KorvaneLimits{} does not
  // show that limits was present.
  auto limits = [](const std::string& value) {
    return parse_ok("{\"limits\":" + value + "}").limits.value_or(KorvaneLimits{});
  };
  EXPECT_EQ(limits("{}"), KorvaneLimits{});
  EXPECT_EQ(limits("[]"), KorvaneLimits{});
  // A null http section is absent, while {} makes it present with nothing set. The two lines
  // together keep that difference.
  EXPECT_EQ(limits(R"({"http":null})"), KorvaneLimits{});
  EXPECT_EQ(limits(R"({"http":{}})").http, HttpLimits{});
  // CPUCOUNT and Http differ from the known names only in case and are ignored, so the count stays
  // 2 and http stays unset.
  const auto r = limits(R"({"resources":{"cpuCount":2,"maxRecursiveFsDepth":8,"CPUCOUNT":1},"Http":{}})");
  EXPECT_EQ(r.resources->cpu_count, 2u);
  EXPECT_FALSE(r.http.has_value());
  // Zero is read as an ordinary value, and the upper bound is the largest u64,
  // 18446744073709551615.
  EXPECT_EQ(limits(R"({"resources":{"cpuCount":0}})").resources->cpu_count, 0u);
  EXPECT_EQ(limits(R"({"resources":{"cpuCount":18446744073709551615}})").resources->cpu_count,
            18446744073709551615u);
  EXPECT_EQ(limits(R"({"http":[5]})").http->max_fetch_response_bytes, 5u);
  EXPECT_EQ(limits(R"({"http":[null]})").http, HttpLimits{});
  EXPECT_EQ(limits(R"({"http":[]})").http, HttpLimits{});
  // Resources come first and http second in the positional form, so null is needed to skip
  // resources.
  const auto only_http = limits(R"([null,{"maxFetchResponseBytes":1}])");
  EXPECT_FALSE(only_http.resources.has_value());
  EXPECT_EQ(only_http.http->max_fetch_response_bytes, 1u);

  auto err = [](const std::string& value) { return message("{\"limits\":" + value + "}"); };
  // One above the u64 maximum no longer fits an integer and is read as floating point, hence a
  // type error that shows a rounded number. -1 is still an integer, so it is an invalid value
  // instead. 1e3 equals 1000, but its exponent makes it floating point.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"resources":{"cpuCount":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"resources":{"cpuCount":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"resources":{"cpuCount":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"resources":{"cpuCount":1e3}})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"resources":{"cpuCount":"2"}})", "invalid type: string \"2\", expected u64"},
      {R"({"resources":{"cpuCount":2,"cpuCount":2}})", "duplicate field `cpuCount`"},
      {R"({"http":[1,2]})", "trailing characters"},
      {"5", "invalid type: integer `5`, expected struct KorvaneLimits"},
      {R"({"tools":"x"})", "invalid type: string \"x\", expected struct ToolLimits"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(err(text), want) << text;
}

TEST(ConfigLimits, SerializeGivenSectionsOnly) {
  KorvaneLimits l;
  // Sections that were never set are left out entirely, not written as null.
  EXPECT_EQ(*l.serialize(), nlohmann::json::object());
  // An engaged section with no limits in it is still written, as an empty object.
  l.http = HttpLimits{};
  l.wasm = WasmLimits{};
  l.wasm->captured_output_limit_bytes = 7;
  // Within wasm only the limit that was given appears. The nested braces build JSON objects
  // because each inner pair starts with a string.
  EXPECT_EQ(*l.serialize(), (nlohmann::json{{"http", nlohmann::json::object()},
                                            {"wasm", {{"capturedOutputLimitBytes", 7}}}}));
}

}  // namespace
}  // namespace korvane::client
