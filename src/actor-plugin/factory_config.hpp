// Reading the factory's configuration document into the shared, read-only
// record that a factory hands to every instance and VM bring-up.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "client/config/config_json.hpp"

namespace korvane::plugin {

using ConfigHandle = std::shared_ptr<const client::KorvaneConfigJson>;

// White-space-only text is the default document. A failure carries the
// reader's reason, which brelt_actor_factory_new keeps to its own log.
std::expected<ConfigHandle, std::string> parse_factory_config(std::string_view text);

}  // namespace korvane::plugin
