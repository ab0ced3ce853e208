// The transport's log lines: warnings only, under one target, the message
// alone with its named fields recorded beside it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::transport {

inline constexpr std::string_view kLogTarget = "korvane_sidecar_client::transport";

using LogField = std::pair<std::string_view, std::string>;

// Written as "[<target>] <message> name=value ..." to the process-wide logger.
void log_warning_to(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {});
inline void log_warning(std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_warning_to(kLogTarget, message, fields);
}

}  // namespace korvane::transport
