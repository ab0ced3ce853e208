// The plug-in's process-wide logger: lines to standard error when
// KORVANE_PLUGIN_LOG holds a filter, nowhere otherwise. Every line carries
// its module path as target ("[korvane_actor_plugin::vm] message k=v", the
// form every layer writes to spdlog's default logger).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace korvane::plugin {

// Installs the logger from the environment unless one is installed already.
void install_logger_from_env();

struct LogField {
  std::string_view name;
  std::string value;
};

void log_line(spdlog::level::level_enum level, std::string_view target, std::string_view message,
              std::initializer_list<LogField> fields = {});

namespace log_target {
inline constexpr std::string_view plugin = "korvane_actor_plugin";
inline constexpr std::string_view vm = "korvane_actor_plugin::vm";
inline constexpr std::string_view config = "korvane_actor_plugin::config";
inline constexpr std::string_view persistence = "korvane_actor_plugin::persistence";
}  // namespace log_target

}  // namespace korvane::plugin
