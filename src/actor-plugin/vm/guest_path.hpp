// The client's checks of a guest path, made before anything reaches the VM:
// absolute and in its lexical normal form, and, for writes, outside the
// read-only trees "/proc" and "/etc/korvane".
#pragma once

#include <expected>
#include <string_view>

#include "client/client_error.hpp"

namespace korvane::plugin::vm {

std::expected<void, client::ClientError> assert_safe_absolute_path(std::string_view path);
std::expected<void, client::ClientError> assert_writable_absolute_path(std::string_view path);

}  // namespace korvane::plugin::vm
