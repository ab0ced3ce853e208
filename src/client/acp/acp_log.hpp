// Warning lines of the session layer: a message and key=value fields.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::client {

using AcpLogField = std::pair<std::string_view, std::string>;
void acp_warn(std::string_view message, std::initializer_list<AcpLogField> fields = {});

}  // namespace korvane::client
