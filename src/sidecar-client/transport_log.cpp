#include "sidecar-client/transport_log.hpp"

#include <spdlog/spdlog.h>

namespace korvane::transport {

namespace {
// spdlog's registry is a function-local static of its own library, whose
// guard TSan does not see: threads that log for the first time at once look
// like a race there. Made at load time, before any thread, it is ordered.
[[maybe_unused]] const bool spdlog_registry_ready = (spdlog::default_logger_raw(), true);
}  // namespace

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
