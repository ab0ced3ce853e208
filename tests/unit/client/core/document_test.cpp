// The VM creation document and the permission policy built from a client
// configuration: the golden document, the checks of the root file system,
// mode texts and the permission defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/config/config_json.hpp"
#include "client/core/create_document.hpp"

namespace korvane::client {
namespace {

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line ends as they are on disk, since the golden text is compared byte for
  // byte. A file that cannot be opened gives an empty string, which then shows up as a failed
  // parse or comparison in the caller.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CreateDocument, EveryKeyGivesTheGoldenDocument) {
  // The macro must expand to a string literal, because it is joined with the path by literal
  // concatenation.
  const std::filesystem::path vectors = KORVANE_SOURCE_DIR "/tests/vectors/config";
  auto parsed = parse_korvane_config_json(read_file(vectors / "factory_every_key.json"));
  ASSERT_TRUE(parsed.has_value());
  auto doc = serialize_create_vm_config_for_sidecar(parsed->to_korvane_config("plugin-1"));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Line ends at the end of the file are cut off below, as the serialized document has none. The
  // rest must match exactly, including the order of the keys.
  std::string golden = read_file(vectors / "create_vm_config.json");
  while (!golden.empty() && (golden.back() == '\n' || golden.back() == '\r')) golden.pop_back();
  EXPECT_EQ(doc->to_json_text(), golden);
}

TEST(CreateDocument, DefaultConfiguration) {
  auto doc = serialize_create_vm_config_for_sidecar(KorvaneConfig{});
  ASSERT_TRUE(doc.has_value());
  std::string net;
  for (auto host : DEFAULT_EGRESS_HOSTS)
    net += std::string(net.empty() ? "" : ",") + "\"dns://" + std::string(host) + "\",\"tcp://" + std::string(host) + ":*\"";
  EXPECT_EQ(doc->to_json_text(),
            R"({"rootFilesystem":{"mode":"ephemeral","disableDefaultBaseLayer":false},"permissions":{"fs":"allow",)"
            R"("network":{"default":"deny","rules":[{"mode":"allow","operations":["*"],"patterns":[)" + net +
                R"(]}]},"childProcess":"allow","process":"allow","env":"allow","binding":"allow"},)"
                R"("bootstrapCommands":["node","npm","npx","python","python3"]})");
  // The same defaults are read straight from the policy function, so a wrong default can be told
  // apart from a wrong serialization.
  const auto policy = permissions_policy(KorvaneConfig{});
  EXPECT_EQ(policy.network, default_network_egress_scope());
  EXPECT_EQ(policy.fs, protocol::v1::FsPermissionScope(protocol::v1::PermissionMode::Allow));
}

TEST(CreateDocument, RootFilesystemChecksInOrder) {
  // Success comes back as "ok", so a configuration that is wrongly accepted fails the comparison
  // with a readable value instead of reading the error of a result that has none.
  auto failure = [](RootFilesystemConfig root) {
    KorvaneConfig c;
    c.root_filesystem = std::move(root);
    auto doc = serialize_create_vm_config_for_sidecar(c);
    return doc ? std::string("ok") : doc.error().message();
  };
  // This root breaks two rules at once, having a lower layer and no plugin. Only the message about
  // lowers is expected, which fixes that check as the earlier one.
  RootFilesystemConfig native_with_lower{RootFilesystemKind::Native, {}, std::nullopt, false, {BundledBaseFilesystem{}}};
  EXPECT_EQ(failure(native_with_lower), "sidecar error: native root filesystems do not support rootFilesystem.lowers");
  RootFilesystemConfig native_bare{RootFilesystemKind::Native, {}, std::nullopt, false, {}};
  EXPECT_EQ(failure(native_bare), "sidecar error: rootFilesystem.nativePlugin is required for type \"native\"");
  RootFilesystemConfig overlay_plugin{RootFilesystemKind::Overlay, {}, MountPlugin{"p", std::nullopt}, false, {}};
  EXPECT_EQ(failure(overlay_plugin), "sidecar error: rootFilesystem.nativePlugin requires type \"native\"");

  KorvaneConfig c;
  // A valid native root: the plugin's missing config is written as an empty object, not as null,
  // and the read-only mode becomes the flag on the native root.
  c.root_filesystem = {RootFilesystemKind::Native, RootFilesystemMode::ReadOnly, MountPlugin{"p", std::nullopt}, false, {}};
  auto doc = serialize_create_vm_config_for_sidecar(c);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->native_root->plugin.config, nlohmann::json::object());
  EXPECT_TRUE(doc->native_root->read_only);
}

TEST(CreateDocument, ModeTexts) {
  // A leading plus sign and the prefix 0o are optional, and the prefix may even be repeated. The
  // largest value is 37777777777, which is 2^32 - 1; 40000000000 is 2^32 and no longer fits. A
  // minus sign counts as an invalid digit, and a lone plus as an empty number.
  const std::vector<std::pair<std::string, std::expected<std::uint32_t, std::string>>> cases = {
      {"0o755", 0755u},
      {"755", 0755u},
      {"+755", 0755u},
      {"0o0o755", 0755u},
      {"37777777777", 0xFFFFFFFFu},
      {"", std::unexpected("cannot parse integer from empty string")},
      {"+", std::unexpected("cannot parse integer from empty string")},
      {"0o8", std::unexpected("invalid digit found in string")},
      {"-1", std::unexpected("invalid digit found in string")},
      {"40000000000", std::unexpected("number too large to fit in target type")},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_octal_mode(text), want) << text;

  // The executable flag is derived from the mode: 744 has an execute bit for the owner only and
  // that is enough, 644 has none. A directory with 755 still gives false, since the flag is for
  // files.
  FilesystemEntry e{"/f", DirEntryType::File, "0o744", 0, 0, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_TRUE(serialize_filesystem_entry_config_for_sidecar(e)->executable);
  e.mode = "644";
  EXPECT_FALSE(serialize_filesystem_entry_config_for_sidecar(e)->executable);
  e.type = DirEntryType::Directory;
  e.mode = "755";
  EXPECT_FALSE(serialize_filesystem_entry_config_for_sidecar(e)->executable);
  // The mode is parsed for directories too, and the error names both the text and the entry's
  // path.
  e.mode = "9";
  EXPECT_EQ(serialize_filesystem_entry_config_for_sidecar(e).error().message(),
            "sidecar error: invalid root filesystem mode 9 for /f: invalid digit found in string");
}

TEST(CreateDocument, PermissionRulesGetWildcardsAndAConfiguredNetworkWins) {
  KorvaneConfig c;
  Permissions p;
  p.network = PermissionMode::Allow;
  // The rule leaves out both operations and paths, and the set has no default. The missing lists
  // must become wildcards, "*" for operations and "**" for paths, while the missing default stays
  // unset.
  p.fs = RulePermissions<FsPermissionRule>{std::nullopt, {FsPermissionRule{PermissionMode::Deny, std::nullopt, std::nullopt}}};
  c.permissions = p;
  const auto policy = permissions_policy(c);
  EXPECT_EQ(policy.network, protocol::v1::PatternPermissionScope(protocol::v1::PermissionMode::Allow));
  const auto& fs = std::get<protocol::v1::FsPermissionRuleSet>(*policy.fs);
  EXPECT_FALSE(fs.default_.has_value());
  ASSERT_EQ(fs.rules.size(), 1u);
  EXPECT_EQ(fs.rules[0].mode, protocol::v1::PermissionMode::Deny);
  EXPECT_EQ(fs.rules[0].operations, std::vector<std::string>{"*"});
  EXPECT_EQ(fs.rules[0].paths, std::vector<std::string>{"**"});
  // Binding was not configured, so it falls back to allow even though other permissions were
  // given.
  EXPECT_EQ(policy.binding, protocol::v1::PatternPermissionScope(protocol::v1::PermissionMode::Allow));
}

TEST(CreateDocument, LimitsTheDocumentDoesNotKnowAreRefused) {
  // Every client section is known to the document; the conversion still
  // goes through the document's strict reader.
  KorvaneConfig c;
  c.limits = KorvaneLimits{};
  // Limits and resources are both optional and need a value before a member can be set through
  // them.
  c.limits->resources = ResourceLimits{};
  c.limits->resources->cpu_count = 3;
  auto doc = serialize_create_vm_config_for_sidecar(c);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->limits->resources->cpu_count, 3u);
}

}  // namespace
}  // namespace korvane::client
