// Warning lines of the session layer: a message and key=value fields.
#pragma once

#include "sidecar-client/transport_log.hpp"

namespace korvane::client {

using AcpLogField = transport::LogField;
inline void acp_warn(std::string_view message, std::initializer_list<AcpLogField> fields = {}) {
  transport::log_warning_to("korvane_client::acp", message, fields);
}

}  // namespace korvane::client
