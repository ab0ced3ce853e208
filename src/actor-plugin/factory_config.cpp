#include "actor-plugin/factory_config.hpp"

#include "util/text.hpp"

namespace korvane::plugin {

std::expected<ConfigHandle, std::string> parse_factory_config(std::string_view text) {
  if (util::trim_unicode_whitespace(text).empty()) return std::make_shared<const client::KorvaneConfigJson>();
  auto doc = client::parse_korvane_config_json(text);
  if (!doc) return std::unexpected(doc.error().text());
  return std::make_shared<const client::KorvaneConfigJson>(std::move(*doc));
}

}  // namespace korvane::plugin
