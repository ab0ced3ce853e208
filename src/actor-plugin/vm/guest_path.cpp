/*
 * Decides whether a guest path may be used by rebuilding it in normal form and comparing the
 * result with the input. A path that differs is refused, not corrected, so callers go on using
 * exactly the string they passed. The write check runs the general check first, because its prefix
 * tests hold only for normalized paths.
 */
#include "actor-plugin/vm/guest_path.hpp"

#include <string>
#include <vector>

namespace korvane::plugin::vm {

namespace {

// Empty and "." segments dropped, ".." removing the one before it, a
// trailing "/" of the input kept.
std::string lexical_normal_form(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The bound includes path.size(), so the empty segment after a trailing slash gets its own pass
  // and is dropped; start then becomes size + 1 and the loop ends. "/a/../b/" leaves the one
  // segment "b" and yields "/b/".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

bool at_or_below(std::string_view path, std::string_view root) {
  // The character after the root must be a slash: "/proc" and "/proc/1" match, "/process" does
  // not.
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

std::expected<void, client::ClientError> assert_safe_absolute_path(std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected(client::ClientError::PathNotAbsolute{std::string(path)});
  if (lexical_normal_form(path) != path)
    return std::unexpected(client::ClientError::PathNotNormalized{std::string(path)});
  return {};
}

std::expected<void, client::ClientError> assert_writable_absolute_path(std::string_view path) {
  if (auto safe = assert_safe_absolute_path(path); !safe) return safe;
  // "/tmp/../proc" was already refused above as not normalized, so comparing prefixes is enough
  // here.
  if (at_or_below(path, "/proc") || at_or_below(path, "/etc/korvane"))
    return std::unexpected(client::ClientError::PathReadOnly{std::string(path)});
  return {};
}

}  // namespace korvane::plugin::vm
