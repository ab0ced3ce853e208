/*
 * Renders an error's stored texts in reverse, so the context added last comes first.
 */
#include "util/error.hpp"

namespace korvane::util {

std::string Error::chain_text() const {
  std::string out;
  for (auto it = texts_.rbegin(); it != texts_.rend(); ++it) {
    if (it != texts_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace korvane::util
