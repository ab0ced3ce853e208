// Reading the factory's configuration document. Everything the plug-in
// needs of the document goes through this one seam.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::plugin {

// The parsed document, shared read-only by a factory and all its instances.
// Held as the checked JSON object until the configuration model lands.
using FactoryConfig = nlohmann::json;
using ConfigHandle = std::shared_ptr<const FactoryConfig>;

// Empty or white-space-only text is the default document. Failures carry the
// reader's own detail, which brelt_actor_factory_new does not pass on.
std::expected<ConfigHandle, std::string> parse_factory_config(std::string_view text);

}  // namespace korvane::plugin
