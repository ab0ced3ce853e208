// The client configuration made from the factory document, the VM creation
// document it leads to (against a hand-written golden file), and the
// software and mount listings.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "actor-plugin-abi/json_compat_encoder.hpp"
#include "actor-plugin/actions/listing_records.hpp"
#include "client/config/config.hpp"
#include "client/config/config_listing.hpp"
#include "package-format/package_file.hpp"
#include "support/log_capture.hpp"
#include "vm-config/create_vm_config.hpp"

namespace korvane::client {
namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, which then fails in the caller's parse or comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// value() throws when the document does not parse, so a typing mistake in a test's JSON ends that
// test.
KorvaneConfigJson doc(const std::string& text) { return parse_korvane_config_json(text).value(); }

using korvane::testing::LogCapture;

TEST(ConfigConversion, SidecarPoolRule) {
  auto pool = [](const std::string& text) { return doc(text).to_korvane_config("plugin-1").sidecar; };
  using Pool = SharedSidecarPool;
  // The caller's pool name is used only when the sidecar section is missing or null. A section
  // without a pool name, even an empty one, gives a pool with no name, and an empty string is kept
  // as a name of its own.
  EXPECT_EQ(pool("{}"), KorvaneSidecarConfig(Pool{"plugin-1"}));
  EXPECT_EQ(pool(R"({"sidecar":null})"), KorvaneSidecarConfig(Pool{"plugin-1"}));
  EXPECT_EQ(pool(R"({"sidecar":{}})"), KorvaneSidecarConfig(Pool{std::nullopt}));
  EXPECT_EQ(pool(R"({"sidecar":{"pool":null}})"), KorvaneSidecarConfig(Pool{std::nullopt}));
  EXPECT_EQ(pool(R"({"sidecar":{"pool":""}})"), KorvaneSidecarConfig(Pool{""}));
}

TEST(ConfigConversion, FieldsAndDefaults) {
  const auto d = doc(R"({"packages":[{"packagePath":"/a"},{"packagePath":"/b"}],
                         "mounts":[{"path":"/m","plugin":{"id":"p"}}],"rootFilesystem":{}})");
  // The root filesystem section in this document is empty, which must count as default just like a
  // missing one.
  const auto c = d.to_korvane_config("pool");
  EXPECT_EQ(c.packages, (std::vector<PackageRef>{{"/a"}, {"/b"}}));
  EXPECT_EQ(c.mounts, (std::vector<MountConfig>{NativeMount{"/m", {"p", std::nullopt}, false}}));
  EXPECT_TRUE(c.root_filesystem.is_default());
  EXPECT_TRUE(doc("{}").to_korvane_config("pool").root_filesystem.is_default());
  EXPECT_FALSE(doc(R"({"rootFilesystem":{"disableDefaultBaseLayer":true}})")
                   .to_korvane_config("pool")
                   .root_filesystem.is_default());
  EXPECT_TRUE(c.toolkits.empty());
  // Sections that the document does not name stay unset and are not filled with defaults at this
  // stage.
  EXPECT_FALSE(c.schedule_driver || c.js_bridge || c.sidecar_program || c.permissions || c.limits);
  // The document is not consumed: a second conversion gives the same record.
  const auto again = d.to_korvane_config("pool");
  EXPECT_EQ(again.packages, c.packages);
  EXPECT_EQ(again.mounts, c.mounts);
}

TEST(ConfigConversion, AgentConfigsWarnAtEveryConversion) {
  LogCapture log;
  // Neither a missing list nor an empty one is worth a warning.
  doc("{}").to_korvane_config("p");
  doc(R"({"agentConfigs":[]})").to_korvane_config("p");
  EXPECT_TRUE(log.lines().empty());
  // The count is the length of the list, whatever its elements are: a number, an object and a null
  // make 3.
  const auto three = doc(R"({"agentConfigs":[1,{},null]})");
  three.to_korvane_config("p");
  three.to_korvane_config("p");
  const auto lines = log.lines();
  // One line for each of the two conversions: the warning is not held back after the first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("agentConfigs are not yet applied by the actor plugin; package agents will not be "
                          "registered for sessions count=3"),
            std::string::npos);
}

// ---- the VM creation document, built as directly as the client would ----

std::uint32_t octal_mode(std::string_view text) {
  while (text.starts_with("0o")) text.remove_prefix(2);
  // from_chars takes neither a 0o prefix nor a plus sign, so both are cut off first. "0o755" is
  // read as octal 755, which is 493, and text without octal digits leaves v at 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v, 8);
  return v;
}

// Maps by name and not by number, so the two enums need not agree in order. A mode other than
// Allow becomes Deny.
vmconfig::PermissionMode mode_of(PermissionMode m) {
  return m == PermissionMode::Allow ? vmconfig::PermissionMode::Allow : vmconfig::PermissionMode::Deny;
}

// Only an absent list turns into the wildcard; a list that is present but empty stays empty.
std::vector<std::string> or_wildcard(const std::optional<std::vector<std::string>>& v, const char* wildcard) {
  return v ? *v : std::vector<std::string>{wildcard};
}

// A scope is either one mode for everything or a set of rules, and the result keeps the same form.
// An unset default mode stays unset, so the written document does not gain a key that the
// configuration never had.
template <class Out, class In>
std::variant<vmconfig::PermissionMode, vmconfig::PermissionRuleSet<Out>> scope_of(
    const std::variant<PermissionMode, RulePermissions<In>>& s) {
  if (auto m = std::get_if<PermissionMode>(&s)) return mode_of(*m);
  const auto& set = std::get<RulePermissions<In>>(s);
  vmconfig::PermissionRuleSet<Out> out;
  if (set.default_mode) out.default_mode = mode_of(*set.default_mode);
  for (const auto& r : set.rules) {
    // Filesystem rules have paths and the others have patterns. The choice must be made at compile
    // time, because each branch names a member that the other rule type does not need to have.
    if constexpr (std::is_same_v<In, FsPermissionRule>)
      out.rules.push_back({mode_of(r.mode), or_wildcard(r.operations, "*"), or_wildcard(r.paths, "**")});
    else
      out.rules.push_back({mode_of(r.mode), or_wildcard(r.operations, "*"), or_wildcard(r.patterns, "**")});
  }
  return out;
}

// Only what a configuration naming every section needs (no default scopes).
vmconfig::CreateVmConfig create_vm_config(const KorvaneConfig& c) {
  vmconfig::CreateVmConfig out;
  const auto& root = c.root_filesystem;
  out.root_filesystem.mode =
      root.mode == RootFilesystemMode::ReadOnly ? vmconfig::RootFilesystemMode::ReadOnly : vmconfig::RootFilesystemMode::Ephemeral;
  out.root_filesystem.disable_default_base_layer = root.disable_default_base_layer;
  // Layers are appended in the order of the configuration, and the golden text depends on that
  // order.
  for (const auto& lower : root.lowers) {
    if (std::holds_alternative<BundledBaseFilesystem>(lower)) {
      out.root_filesystem.lowers.emplace_back(vmconfig::BundledBaseFilesystemLower{});
      continue;
    }
    vmconfig::SnapshotLower snap;
    for (const auto& e : std::get<RootSnapshotExport>(lower).source.filesystem.entries) {
      vmconfig::RootFilesystemEntry entry;
      entry.path = e.path;
      // The cast relies on both enums giving their kinds the same numbers; a value inserted in
      // only one of them would shift the result. The encoding below has the same condition.
      entry.kind = static_cast<vmconfig::RootFilesystemEntryKind>(e.type);
      entry.mode = octal_mode(e.mode);
      entry.uid = e.uid;
      entry.gid = e.gid;
      entry.content = e.content;
      if (e.encoding) entry.encoding = static_cast<vmconfig::RootFilesystemEntryEncoding>(*e.encoding);
      entry.target = e.target;
      // A file is executable if one of its three execute bits is set: 0755 & 0111 is 0111, while
      // 0644 & 0111 is 0. A directory with mode 0755 gets false. The mode was set above, so it can
      // be dereferenced.
      entry.executable = e.type == DirEntryType::File && (*entry.mode & 0111) != 0;
      snap.entries.push_back(std::move(entry));
    }
    out.root_filesystem.lowers.emplace_back(std::move(snap));
  }
  // The configuration must have permissions with all six scopes and must have limits. A missing
  // permissions section throws here, but the single scopes and the limits are dereferenced without
  // a check.
  const auto& p = c.permissions.value();
  out.permissions = vmconfig::PermissionsPolicy{
      scope_of<vmconfig::FsPermissionRule>(*p.fs), scope_of<vmconfig::PatternPermissionRule>(*p.network),
      scope_of<vmconfig::PatternPermissionRule>(*p.child_process), scope_of<vmconfig::PatternPermissionRule>(*p.process),
      scope_of<vmconfig::PatternPermissionRule>(*p.env), scope_of<vmconfig::PatternPermissionRule>(*p.binding)};
  // The limits cross over as JSON text, so the client's keys have to be ones that the VM record
  // reads.
  out.limits = vmconfig::VmLimitsConfig::deserialize(c.limits->serialize().value()).value();
  out.loopback_exempt_ports = c.loopback_exempt_ports;
  out.js_runtime = vmconfig::JsRuntimeConfig{vmconfig::JsPlatform::Node, vmconfig::JsModuleResolution::Node,
                                             c.allowed_node_builtins, std::nullopt};
  // This list and the platform values above are fixed here and do not come from the configuration,
  // but the golden text covers them too.
  out.bootstrap_commands = std::vector<std::string>{"node", "npm", "npx", "python", "python3"};
  return out;
}

TEST(ConfigGolden, EveryKeyToCreationDocument) {
  const std::filesystem::path vectors = KORVANE_SOURCE_DIR "/tests/vectors/config";
  auto parsed = parse_korvane_config_json(read_file(vectors / "factory_every_key.json"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  LogCapture quiet;
  // The document names its own pool, so "plugin-1" must not appear: the sidecar check below
  // expects "shared".
  const auto c = parsed->to_korvane_config("plugin-1");

  EXPECT_EQ(c.software, (std::vector<SoftwareInput>{{"cowsay", "1.0", SoftwareKind::Tool}}));
  EXPECT_EQ(c.packages, (std::vector<PackageRef>{{"/pkgs/a.krvpkg"}, {"/pkgs/dir"}}));
  EXPECT_EQ(c.packages_mount_at, "/opt/packages");
  EXPECT_EQ(c.instructions, "Use the tools.");
  EXPECT_EQ(c.mounts, (std::vector<MountConfig>{
                          NativeMount{"/data", {"s3", nlohmann::json{{"bucket", "b"}, {"region", "eu"}}}, true}}));
  EXPECT_EQ(c.sidecar, KorvaneSidecarConfig(SharedSidecarPool{"shared"}));
  EXPECT_EQ(c.limits->resources->cpu_count, 2u);

  // A text file usually ends with a newline that the written document does not have. Carriage
  // returns are cut as well, so a copy with Windows line ends still matches at its end.
  std::string golden = read_file(vectors / "create_vm_config.json");
  while (!golden.empty() && (golden.back() == '\n' || golden.back() == '\r')) golden.pop_back();
  // Compares text and not parsed JSON, so a change in key order or number format fails as well.
  EXPECT_EQ(create_vm_config(c).to_json_text(), golden);
}

// Every leaf the client knows reaches the VM record under its own key; the
// recursive-walk leaves are the VM record's only and the client skips them.
TEST(ConfigGolden, EveryLimitsLeafToTheVmRecord) {
  std::string every = read_file(KORVANE_SOURCE_DIR "/tests/vectors/config/limits_every_leaf.json");
  while (!every.empty() && every.back() == '\n') every.pop_back();
  // The same text that serves as the expected result is wrapped into a document and sent through
  // the client's parser.
  const auto parsed = doc("{\"limits\":" + every + "}");
  ASSERT_TRUE(parsed.limits.has_value());
  auto vm = vmconfig::VmLimitsConfig::deserialize(parsed.limits->serialize().value());
  ASSERT_TRUE(vm.has_value()) << vm.error().text();
  std::string out;
  vm->serialize(out);
  std::string want = every;
  const std::string recursive = R"("maxRecursiveFsDepth":18,"maxRecursiveFsEntries":19,)";
  // The assertion also protects the next line: erase() with a position of npos would throw. The
  // fragment must stand in the file exactly as written, with its comma, so that the rest remains
  // valid JSON.
  ASSERT_NE(want.find(recursive), std::string::npos);
  want.erase(want.find(recursive), recursive.size());
  // A leaf that the client dropped or wrote under another key would be missing from the VM
  // record's output and show up here.
  EXPECT_EQ(out, want);
}

// ---- listings ----

TEST(ConfigListing, Mounts) {
  const auto d = doc(R"({"mounts":[{"path":"/m","plugin":{"id":"p"}},
                                    {"path":"/n","plugin":{"id":"q","config":{"b":[1]}},"readOnly":true}]})");
  const auto list = list_mounts(d.mounts);
  // A missing config stays absent in the record. In the second entry {1} builds the array [1], and
  // the pair around it becomes an object with the key b.
  EXPECT_EQ(list, (std::vector<MountInfoDto>{{"/m", "p", std::nullopt, false},
                                             {"/n", "q", nlohmann::json{{"b", {1}}}, true}}));
  EXPECT_TRUE(list_mounts({}).empty());
  // Four entries each, absent config as null: {"path":"/m","kind":"p","config":null,"readOnly":false}.
  auto bytes = abi::codec::encode_json_compat_to_vec(list[0]).value();
  const std::vector<std::uint8_t> want = {0xA4, 0x64, 'p', 'a', 't', 'h', 0x62, '/', 'm', 0x64, 'k', 'i', 'n', 'd',
                                          0x61, 'p',  0x66, 'c', 'o', 'n', 'f', 'i', 'g', 0xF6, 0x68, 'r', 'e', 'a',
                                          'd',  'O',  'n',  'l', 'y', 0xF4};
  // Comparing bytes also fixes the order of the four keys and shows that the absent config is
  // written and not skipped.
  EXPECT_EQ(bytes, want);
}

// Gives each test its own scratch directory and helpers that write package directories and package
// files into it.
class ConfigListingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time apart. Process ids
    // are reused, so what an earlier run left under the same name is removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-listing-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& rel, const std::string& bytes) {
    auto path = dir_ / rel;
    // rel may name a subdirectory, as package_dir does, so the parent is created on the way.
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // A null package_json means that the directory gets no package.json at all, which is a different
  // case from a broken one.
  std::string package_dir(const std::string& name, const std::string& descriptor, const std::string* package_json) {
    write(name + "/korvane-package.json", descriptor);
    if (package_json) write(name + "/package.json", *package_json);
    return (dir_ / name).string();
  }
  // A package file whose manifest has (or has not) an agent block.
  std::string package_file(const std::string& name, bool agent) {
    korvane::package::PackageManifest m;
    m.name = name;
    m.version = "2.0";
    if (agent) m.agent = korvane::package::AgentBlock{};
    auto body = korvane::protocol::bare::encode(m).value();
    // The length is given because the literal contains a zero byte, at which a plain C string
    // would end. The header below needs its 8 for the same reason.
    std::string chunk = std::string("\x01\x00", 2) + std::string(body.begin(), body.end());
    std::string header("\x89KRV\x01\x00\x00\x00", 8);
    // Appends two 32-bit numbers, lowest byte first: the chunk size and then zero. A size of 300
    // is 0x12C and is written as 2C 01 00 00. With the 8 bytes before them, the chunk starts at
    // byte 16.
    for (std::uint32_t v : {static_cast<std::uint32_t>(chunk.size()), 0u})
      for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(v >> (8 * i)));
    return write(name + ".krvpkg", header + chunk);
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigListingFiles, PackageFilesAndDirectories) {
  const std::string version = R"({"version":"1.2.3"})";
  const std::string numeric = R"({"version":1})";
  const std::string not_json = "{";
  // The first six entries are listed and the last four are not. An agent must be an object, so
  // "agent":true in b counts as commands. In c and d a numeric version and a broken package.json
  // cost only the version. In e, f and g the descriptor has no name, a name that is not a string,
  // or no valid JSON.
  std::vector<PackageJson> packages = {
      {package_file("agent-pkg", true)},
      {package_file("tool-pkg", false)},
      {package_dir("a", R"({"name":"x","agent":{}})", &version)},
      {package_dir("b", R"({"name":"y","agent":true})", nullptr)},
      {package_dir("c", R"({"name":"z"})", &numeric)},
      {package_dir("d", R"({"name":"w"})", &not_json)},
      {package_dir("e", R"({"agent":{}})", &version)},
      {package_dir("f", R"({"name":5})", nullptr)},
      {package_dir("g", "{", nullptr)},
      {(dir_ / "missing").string()},
  };
  LogCapture log;
  const auto list = list_software(packages);
  // Names come from the manifest or descriptor and not from the path: directory a is listed as x.
  // The order is that of the input.
  EXPECT_EQ(list, (std::vector<SoftwareInfoDto>{{"agent-pkg", "agent", "2.0", {}},
                                                {"tool-pkg", "wasm-commands", "2.0", {}},
                                                {"x", "agent", "1.2.3", {}},
                                                {"y", "wasm-commands", std::nullopt, {}},
                                                {"z", "wasm-commands", std::nullopt, {}},
                                                {"w", "wasm-commands", std::nullopt, {}}}));
  // Directories that cannot be listed are passed over without a log line, unlike the unreadable
  // package file in the next test.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(list_software({}).empty());
}

TEST_F(ConfigListingFiles, UnreadablePackageFileIsLoggedAndLeftOut) {
  // 32 bytes are more than the 16-byte header that package_file writes, so the file is refused for
  // its first bytes and not for being short.
  const auto bad = write("bad.krvpkg", std::string(32, '\0'));
  LogCapture log;
  EXPECT_TRUE(list_software({{bad}}).empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Checks that the line names both the path and the cause. Only a part of the line is searched
  // for, so text that the logger puts around it does not matter.
  EXPECT_NE(lines[0].find("skipping unreadable .krvpkg in listSoftware path=" + bad +
                          " error=EINVAL: invalid .krvpkg magic"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace korvane::client
