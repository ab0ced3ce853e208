/*
 * Counts open brackets in one pass, without recursion.
 */
#include "json/json_depth.hpp"

namespace korvane::json {

bool nests_deeper(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above zero, because an unmatched closer would wrap the unsigned depth.
      --depth;
    }
  }
  return false;
}

}  // namespace korvane::json
