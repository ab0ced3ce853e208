/*
 * Joins a message and its name=value fields into one warning line for spdlog's default logger, and
 * builds nothing when there is no logger or warnings are off.
 */
#include "client/acp/acp_log.hpp"

#include <spdlog/spdlog.h>

namespace korvane::client {

void acp_warn(std::string_view message, std::initializer_list<AcpLogField> fields) {
  auto logger = spdlog::default_logger();
  if (!logger || !logger->should_log(spdlog::level::warn)) return;
  std::string line(message);
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    line += value;
  }
  // The line is passed as an argument, so braces in it are not read as format fields.
  logger->log(spdlog::source_loc{}, spdlog::level::warn, "[korvane::client::acp] {}", line);
}

}  // namespace korvane::client
