#include "actor-plugin/factory_config.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace korvane::plugin {

namespace {

constexpr std::array<std::string_view, 12> document_keys{
    "software",    "packages",        "packagesMountAt", "agentConfigs", "additionalInstructions",
    "loopbackExemptPorts", "allowedNodeBuiltins", "permissions", "mounts", "rootFilesystem",
    "limits",      "sidecar"};

}  // namespace

std::expected<ConfigHandle, std::string> parse_factory_config(std::string_view text) {
  if (util::trim_unicode_whitespace(text).empty()) return std::make_shared<const FactoryConfig>(FactoryConfig::object());
  auto doc = FactoryConfig::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("invalid JSON");
  if (!doc.is_object()) return std::unexpected("expected an object");
  for (const auto& [key, value] : doc.items())
    if (std::find(document_keys.begin(), document_keys.end(), key) == document_keys.end())
      return std::unexpected("unknown field `" + key + "`");
  return std::make_shared<const FactoryConfig>(std::move(doc));
}

}  // namespace korvane::plugin
