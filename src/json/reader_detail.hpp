// What the reader's parts share.
#pragma once

#include <expected>
#include <utility>

#include "json/json_reader.hpp"

namespace korvane::json::detail {

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace korvane::json::detail
