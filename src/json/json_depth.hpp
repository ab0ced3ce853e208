// How deep a JSON text nests, found without parsing it: a guard to run
// before handing outside text to a recursive reader or conversion.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvane::json {

// Whether arrays and objects in `text` nest deeper than `limit` (brackets
// inside strings do not count; a malformed text is left to the parser).
bool nests_deeper(std::string_view text, std::size_t limit);

}  // namespace korvane::json
