// The VM limits record and the VM creation document writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vm-config/create_vm_config.hpp"
#include "json/json_reader.hpp"
#include "vm-config/vm_limits_config.hpp"

namespace korvane::vmconfig {
namespace {

// Failures become text with an error prefix, so one table can hold both the rewritten documents
// and the refusals.
std::string limits_text(const nlohmann::json& value) {
  auto limits = VmLimitsConfig::deserialize(value);
  if (!limits) return "error: " + limits.error().text();
  std::string out;
  limits->serialize(out);
  return out;
}

TEST(VmLimitsConfig, ReadAndWrite) {
  // Absent and null sections are left out, while an empty object is kept as {}. Output order is
  // fixed whatever the input order. An array fills the sections by position: [null,{...},null]
  // sets only http, the second, and nine elements are one too many for the eight sections. The
  // value 18446744073709551615 is 2^64 - 1, so numbers must not pass through a double.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "{}"},
      {R"({"http":{}})", R"({"http":{}})"},
      {R"({"resources":{"cpuCount":2,"maxProcesses":64},"wasm":{"prewarmTimeoutMs":5000},"http":{"maxFetchResponseBytes":1048576}})",
       R"({"resources":{"cpuCount":2,"maxProcesses":64},"http":{"maxFetchResponseBytes":1048576},"wasm":{"prewarmTimeoutMs":5000}})"},
      {R"({"resources":{"cpuCount":18446744073709551615,"maxPipes":0}})",
       R"({"resources":{"cpuCount":18446744073709551615,"maxPipes":0}})"},
      {R"({"resources":{"maxRecursiveFsDepth":4,"maxReaddirEntries":1,"maxWasmFuel":2}})",
       R"({"resources":{"maxReaddirEntries":1,"maxRecursiveFsDepth":4,"maxWasmFuel":2}})"},
      {R"([{},{}])", R"({"resources":{},"http":{}})"},
      {R"([null,{"maxFetchResponseBytes":1},null])", R"({"http":{"maxFetchResponseBytes":1}})"},
      {R"({"wasm":null,"acp":[1,null]})", R"({"acp":{"maxReadLineBytes":1}})"},
      // Failures carry no position in this mode.
      {R"({"resource":{}})",
       "error: unknown field `resource`, expected one of `resources`, `http`, `tools`, `plugins`, `acp`, "
       "`jsRuntime`, `python`, `wasm`"},
      {R"({"acp":{"x":1}})", "error: unknown field `x`, expected `maxReadLineBytes` or `stdoutBufferByteLimit`"},
      {R"({"http":{"x":1}})", "error: unknown field `x`, expected `maxFetchResponseBytes`"},
      {"[null,null,null,null,null,null,null,null,{}]", "error: invalid length 9, expected fewer elements in array"},
      {R"({"http":[1,2]})", "error: invalid length 2, expected fewer elements in array"},
      {"5", "error: invalid type: integer `5`, expected struct VmLimitsConfig"},
      {R"({"tools":"x"})", "error: invalid type: string \"x\", expected struct ToolLimitsConfig"},
      {R"({"http":{"maxFetchResponseBytes":-1}})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"http":{"maxFetchResponseBytes":1.5}})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"http":{"maxFetchResponseBytes":true}})", "error: invalid type: boolean `true`, expected u64"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(limits_text(nlohmann::json::parse(in)), want) << in;
}

// Every leaf of every section, keys as the documents spell them, in written
// order: the keys made from the member names must give this text back.
TEST(VmLimitsConfig, EveryLeafKeyAndOrder) {
  std::ifstream in(std::filesystem::path(KORVANE_SOURCE_DIR) / "tests/vectors/config/limits_every_leaf.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string doc = text.str();
  while (!doc.empty() && doc.back() == '\n') doc.pop_back();
  ASSERT_FALSE(doc.empty());
  auto limits = VmLimitsConfig::deserialize(nlohmann::json::parse(doc));
  ASSERT_TRUE(limits.has_value()) << limits.error().text();
  std::string out;
  limits->serialize(out);
  // Compared byte for byte, so the vector file has to be compact JSON with its keys in written
  // order.
  EXPECT_EQ(out, doc);
  // Comparing texts cannot show two members swapped on both reading and writing, so a few values
  // are checked through the members themselves.
  EXPECT_EQ(limits->resources->max_readdir_entries, 17u);
  EXPECT_EQ(limits->resources->max_recursive_fs_entries, 19u);
  EXPECT_EQ(limits->js_runtime->v8_ipc_max_frame_bytes, 44u);
  EXPECT_EQ(limits->wasm->captured_output_limit_bytes, 50u);
}

TEST(JsonWords, FloatsAsTheReaderNamesThem) {
  // Whole numbers keep a trailing .0, and the sign of zero survives. Exponents start at the ends
  // of the range: 1234567890123456 is written out and 1e16 is not, 0.001 is written out and 1e-7
  // is not. The digits are the shortest that read back to the same double, so 2^64 gives
  // 1.8446744073709552e19.
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},       {1000.0, "1000.0"},   {0.001, "0.001"},   {1e-7, "1e-7"},  {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},   {-2.0, "-2.0"},       {-0.0, "-0.0"},     {1e16, "1e16"},  {1234567890123456.0, "1234567890123456.0"},
      {18446744073709551616.0, "1.8446744073709552e19"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(json::format_float(v), want);
}

TEST(CreateVmConfig, OmissionRulesAndOrder) {
  CreateVmConfig c;
  EXPECT_EQ(c.to_json_text(), R"({"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false}})");

  // Keys of env come out sorted, A before B, though B is put in first. A member that has been set
  // is written even when empty, so the commands below give [] and the permissions, dns and limits
  // give {}.
  c.env = {{"B", "2"}, {"A", "1"}};
  c.bootstrap_commands = std::vector<std::string>{};
  c.permissions = PermissionsPolicy{};
  c.dns = VmDnsConfig{};
  c.listen = VmListenConfig{std::nullopt, 9000, std::nullopt};
  c.limits = VmLimitsConfig{};
  EXPECT_EQ(c.to_json_text(),
            R"({"env":{"A":"1","B":"2"},"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false},)"
            R"("permissions":{},"limits":{},"dns":{},"listen":{"portMax":9000},"bootstrapCommands":[]})");
}

TEST(CreateVmConfig, NestedRecords) {
  CreateVmConfig c;
  c.cwd = "/home";
  c.root_filesystem.mode = RootFilesystemMode::ReadOnly;
  // A snapshot layer writes its entries list even when empty; the bundled base layer has nothing
  // but its kind.
  c.root_filesystem.lowers = {SnapshotLower{}, BundledBaseFilesystemLower{}};
  RootFilesystemEntry dir;
  dir.path = "/a";
  dir.kind = RootFilesystemEntryKind::Directory;
  c.root_filesystem.bootstrap_entries = {dir};
  using FsSet = PermissionRuleSet<FsPermissionRule>;
  using PatSet = PermissionRuleSet<PatternPermissionRule>;
  // A scope is either a bare mode, written as a string such as ask, or a rule set, written as an
  // object. In a rule set the rules list is written even when empty, but default is left out when
  // unset, and a rule leaves out empty operations and patterns. The two nullopt scopes leave no
  // key.
  c.permissions = PermissionsPolicy{FsPermissionScope(FsSet{}),
                                    PatternPermissionScope(PermissionMode::Ask),
                                    PatternPermissionScope(PatSet{PermissionMode::Deny, {{PermissionMode::Allow, {}, {}}}}),
                                    std::nullopt,
                                    PatternPermissionScope(PatSet{std::nullopt, {{PermissionMode::Deny, {"get"}, {"X*"}}}}),
                                    std::nullopt};
  c.dns = VmDnsConfig{{"1.1.1.1"}, {{"b.test", {"10.0.0.2"}}, {"a.test", {}}}};
  // A null plugin config is left out, so the plugin is written with its id alone.
  c.native_root = NativeRootFilesystemConfig{{"js_bridge", nullptr}, true};
  // Duplicate ports are written as given, not merged.
  c.loopback_exempt_ports = {80, 80};
  c.js_runtime = JsRuntimeConfig{JsPlatform::Bare, JsModuleResolution::None, std::vector<std::string>{}, false};
  EXPECT_EQ(c.to_json_text(),
            R"({"cwd":"/home","rootFilesystem":{"mode":"read-only","disableDefaultBaseLayer":false,)"
            R"("lowers":[{"kind":"snapshot","entries":[]},{"kind":"bundledBaseFilesystem"}],)"
            R"("bootstrapEntries":[{"path":"/a","kind":"directory","executable":false}]},)"
            R"("permissions":{"fs":{"rules":[]},"network":"ask","childProcess":{"default":"deny","rules":[{"mode":"allow"}]},)"
            R"("env":{"rules":[{"mode":"deny","operations":["get"],"patterns":["X*"]}]}},)"
            R"("dns":{"nameServers":["1.1.1.1"],"overrides":{"a.test":[],"b.test":["10.0.0.2"]}},)"
            R"("nativeRoot":{"plugin":{"id":"js_bridge"},"readOnly":true},"loopbackExemptPorts":[80,80],)"
            R"("jsRuntime":{"platform":"bare","moduleResolution":"none","allowedBuiltins":[],"highResolutionTime":false}})");
}

TEST(CreateVmConfig, TextsAndCarriedValues) {
  CreateVmConfig c;
  // In this text only the quote, the backslash and the bytes below 0x20 are escaped, with short
  // forms where JSON has them. The slash, 0x7F and the two UTF-8 bytes C3 A9 pass through
  // unchanged.
  c.cwd = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "\xC3\xA9";
  // The plugin's own JSON is carried through with its keys sorted by bytes: a, z, then the C3 A9
  // key, whatever order they arrived in. Numbers keep their kind, so 1 stays an integer and 1e300
  // a float.
  c.native_root = NativeRootFilesystemConfig{
      {"p", nlohmann::json::parse(R"({"z":[1,-2,1.5,1e300,true,null],"a":{"\u0001":"x"},"\u00e9":0})")}, false};
  EXPECT_EQ(c.to_json_text(),
            "{\"cwd\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\","
            "\"rootFilesystem\":{\"mode\":\"ephemeral\",\"disableDefaultBaseLayer\":false},"
            "\"nativeRoot\":{\"plugin\":{\"id\":\"p\",\"config\":{\"a\":{\"\\u0001\":\"x\"},"
            "\"z\":[1,-2,1.5,1e300,true,null],\"\xC3\xA9\":0}},\"readOnly\":false}}");
}

}  // namespace
}  // namespace korvane::vmconfig
