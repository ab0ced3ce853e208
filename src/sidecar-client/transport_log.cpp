#include "sidecar-client/transport_log.hpp"

#include <spdlog/spdlog.h>

namespace korvane::transport {

void log_warning_to(std::string_view target, std::string_view message, std::initializer_list<LogField> fields) {
  auto logger = spdlog::default_logger();
  if (!logger || !logger->should_log(spdlog::level::warn)) return;
  std::string line(message);
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  logger->log(spdlog::source_loc{}, spdlog::level::warn, "[{}] {}", target, line);
}

}  // namespace korvane::transport
