// Entries of the SQL-backed file store (table korvane_fs_entries): one row
// per normalised absolute path, a directory, a regular file (content kept as
// its Base64 text) or a symbolic link, and the row-level steps built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "actor-plugin/persistence/sql.hpp"

namespace korvane::persistence {

inline constexpr std::int64_t DIR_MODE = 16877;       // 040755
inline constexpr std::int64_t FILE_MODE = 33188;      // 0100644
inline constexpr std::int64_t SYMLINK_MODE = 41471;   // 0120777

struct FsEntry {
  std::string path;
  std::string name;  // last component; "/" for the root
  bool is_directory = false;
  std::optional<std::string> content;  // never read by lookups
  std::int64_t mode = 0;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::int64_t size = 0;
  std::int64_t atime_ms = 0;
  std::int64_t mtime_ms = 0;
  std::int64_t ctime_ms = 0;
  std::int64_t birthtime_ms = 0;
  std::optional<std::string> symlink_target;  // present exactly for a link
  std::int64_t nlink = 0;

  // Consumes a row of the entry listing query.
  static Result<FsEntry> from_row(Row row);
};

// Linux's limits on a path and on one of its names, in bytes.
inline constexpr std::size_t MAX_PATH_BYTES = 4096;
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// "/" plus the components, "." and empty ones dropped, ".." popping one
// (never above the root); relative input is taken from the root. A path
// holding a NUL byte fails with "EINVAL invalid argument: ", one longer than
// MAX_PATH_BYTES or with a name longer than MAX_NAME_BYTES with
// "ENAMETOOLONG file name too long: ", each followed by the path as given.
Result<std::string> normalize_path(std::string_view path);
// The parent of an absolute path; none for "/" and for a text without "/".
std::optional<std::string> parent_path(std::string_view path);

boost::asio::awaitable<Result<std::optional<FsEntry>>> lookup_entry(SqlPort& ctx, std::string_view path);
// ENOENT names `path` exactly as given.
boost::asio::awaitable<Result<FsEntry>> lookup_entry_required(SqlPort& ctx, std::string_view path);
// Succeeds when `path` has no parent or its parent is a directory row.
boost::asio::awaitable<Result<void>> ensure_parent_dir(SqlPort& ctx, std::string_view path);

struct NewEntry {
  std::string path;  // normalised
  bool is_directory = false;
  std::optional<std::string> content;
  std::int64_t mode = 0;
  std::int64_t size = 0;
  std::int64_t nlink = 1;
  std::int64_t time = 0;  // all four times
  std::optional<std::string> symlink_target;
};
boost::asio::awaitable<Result<void>> insert_entry(SqlPort& ctx, NewEntry entry);
// The content column of the row at exactly `path` (normalised).
boost::asio::awaitable<Result<std::optional<std::string>>> fetch_content(SqlPort& ctx, std::string_view path);

// Byte length of strict padded Base64 text.
Result<std::int64_t> decoded_len(std::string_view content);
Result<Bytes> decode_content(std::string_view content);

}  // namespace korvane::persistence
