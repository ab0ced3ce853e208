/*
 * Maps rows of korvane_fs_entries to entries and back, and holds the path and Base64 rules that
 * the file operations share. A path is normalised first and then serves as the exact key of its
 * row. Lookups leave the content out; an operation that needs it fetches it in a second query.
 * Path and content failures are texts that begin with an errno name.
 */
#include "actor-plugin/persistence/fs_entry.hpp"

#include <optional>
#include <vector>

#include "util/co_try.hpp"
#include "actor-plugin/persistence/readers.hpp"
#include "util/base64.hpp"

namespace korvane::persistence {
namespace {

// The NULL stands in for the content column, so the row has every column that from_row reads
// without loading a file's whole text.
constexpr const char* LOOKUP_SQL =
    "SELECT path, is_directory, NULL AS content, mode, uid, gid, size, atime_ms, mtime_ms, ctime_ms, "
    "birthtime_ms, symlink_target, nlink\n\t\t\tFROM korvane_fs_entries WHERE path = ?";
// uid and gid are fixed at 0 in the text; the other eleven columns are bound in the order in which
// insert_entry lists them.
constexpr const char* INSERT_SQL =
    "INSERT INTO korvane_fs_entries\n\t\t\t(path, is_directory, content, mode, uid, gid, size, atime_ms, "
    "mtime_ms, ctime_ms, birthtime_ms, symlink_target, nlink)\n\t\t\tVALUES (?, ?, ?, ?, 0, 0, ?, ?, ?, ?, ?, "
    "?, ?)";
constexpr const char* CONTENT_SQL = "SELECT content FROM korvane_fs_entries WHERE path = ?";

constexpr bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// What is wrong with text that the strict decoder refused.
std::string base64_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!is_base64_symbol(text[i]) && text[i] != '=')
      return "invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
             std::to_string(i);
  if (text.size() % 4 != 0) return "invalid input length " + std::to_string(text.size());
  // Padding may start only in the last two places and must run to the end: "QQ=A" is reported at
  // offset 2.
  auto pad = text.find('=');
  if (pad != std::string_view::npos &&
      (pad + 2 < text.size() || text.find_first_not_of('=', pad) != std::string_view::npos))
    return "invalid padding at offset " + std::to_string(pad);
  // Alphabet, length and padding are right by now, so the last symbol must carry bits that
  // decoding would drop: in "QR==" R is 17, whose low four bits are not zero. The text must not be
  // empty here, or `last` would wrap.
  auto last = (pad == std::string_view::npos ? text.size() : pad) - 1;
  return "invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
         std::to_string(last);
}

// Keeps an absent text apart from an empty one, which matters because a link is told by its
// symlink_target being present.
nlohmann::json opt_text(std::optional<std::string> s) {
  return s ? nlohmann::json(std::move(*s)) : nlohmann::json(nullptr);
}

}  // namespace

Result<FsEntry> FsEntry::from_row(Row row) {
  FsEntry e;
  auto path = row.find("path");
  if (path == row.end() || !path->second.is_string())
    return std::unexpected(std::string("sqlite_vfs row missing string column path"));
  e.path = std::move(path->second.get_ref<std::string&>());
  row.erase(path);
  // "/a/b" gives "b". The root needs its own case, since nothing follows its only slash.
  e.name = e.path == "/" ? e.path : e.path.substr(e.path.rfind('/') + 1);

  auto is_dir = int_col(row, "is_directory");
  if (!is_dir) return std::unexpected(std::move(is_dir.error()));
  e.is_directory = *is_dir != 0;
  auto content = optional_content_col(row, "content");
  if (!content) return std::unexpected(std::move(content.error()));
  e.content = std::move(*content);
  // Each pair ties a field to its column; the first column that cannot be read ends the conversion
  // with its error.
  for (auto [field, column] : {std::pair{&FsEntry::mode, "mode"}, {&FsEntry::uid, "uid"}, {&FsEntry::gid, "gid"},
                               {&FsEntry::size, "size"}, {&FsEntry::atime_ms, "atime_ms"},
                               {&FsEntry::mtime_ms, "mtime_ms"}, {&FsEntry::ctime_ms, "ctime_ms"},
                               {&FsEntry::birthtime_ms, "birthtime_ms"}}) {
    auto v = int_col(row, column);
    if (!v) return std::unexpected(std::move(v.error()));
    e.*field = *v;
  }
  auto target = optional_string_col(row, "symlink_target");
  if (!target) return std::unexpected(std::move(target.error()));
  e.symlink_target = std::move(*target);
  auto nlink = int_col(row, "nlink");
  if (!nlink) return std::unexpected(std::move(nlink.error()));
  e.nlink = *nlink;
  return e;
}

Result<std::string> normalize_path(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("ENOENT empty path"));
  // The guest's kernel would read a NUL as the path's end (so "/etc/korvane\0x"
  // would pass for another path) and never passes these lengths: refuse
  // them before anything is looked up or stored.
  const std::string_view given = path;
  if (path.find('\0') != std::string_view::npos) return std::unexpected("EINVAL invalid argument: " + std::string(given));
  const auto too_long = [given] { return std::unexpected("ENAMETOOLONG file name too long: " + std::string(given)); };
  // Measures the path as given, so a long run of slashes fails even if the normalised path would
  // be short.
  if (path.size() > MAX_PATH_BYTES) return too_long();
  // The parts are views into the caller's text; bytes are copied only when the result is joined.
  // "a//./b/../c" leaves "a" and "c" and becomes "/a/c".
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // Comes before the handling of "..", so an overlong name fails even when a later ".." would
    // drop it.
    if (piece.size() > MAX_NAME_BYTES) return too_long();
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  if (parts.empty()) return std::string("/");
  std::string out;
  for (auto p : parts) out.append("/").append(p);
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  if (path == "/") return std::nullopt;
  // Trailing slashes do not count: "/a/b/" is cut to "/a/b", whose parent is "/a".
  auto end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return std::nullopt;  // only slashes: no parent within reach
  auto slash = path.substr(0, end + 1).rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "/a" the cut below would give an empty text instead of the root.
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

// A missing row is a success without an entry; errors are left for a refused path, a failed query
// or a malformed row.
boost::asio::awaitable<Result<std::optional<FsEntry>>> lookup_entry(SqlPort& ctx, std::string_view path) {
  KORVANE_CO_LET(p, normalize_path(path));
  KORVANE_CO_LET(rows, co_await query_rows(ctx, LOOKUP_SQL, sql_params(std::move(p))));
  if (rows.empty()) co_return std::nullopt;
  KORVANE_CO_LET(entry, FsEntry::from_row(std::move(rows.front())));
  co_return std::move(entry);
}

boost::asio::awaitable<Result<FsEntry>> lookup_entry_required(SqlPort& ctx, std::string_view path) {
  KORVANE_CO_LET(entry, co_await lookup_entry(ctx, path));
  if (!entry) co_return std::unexpected("ENOENT no such file or directory: " + std::string(path));
  co_return std::move(*entry);
}

// A text without "/" has no parent and would pass, so callers normalise first. A symbolic link as
// parent fails with ENOTDIR, because links are not followed.
boost::asio::awaitable<Result<void>> ensure_parent_dir(SqlPort& ctx, std::string_view path) {
  auto parent = parent_path(path);
  if (!parent) co_return Result<void>{};
  KORVANE_CO_LET(entry, co_await lookup_entry_required(ctx, *parent));
  if (!entry.is_directory) co_return std::unexpected("ENOTDIR parent is not a directory: " + entry.path);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> insert_entry(SqlPort& ctx, NewEntry e) {
  auto params = sql_params(std::move(e.path), e.is_directory ? 1 : 0, opt_text(std::move(e.content)), e.mode, e.size,
                           e.time, e.time, e.time, e.time, opt_text(std::move(e.symlink_target)), e.nlink);
  co_return co_await run_stmt(ctx, INSERT_SQL, std::move(params));
}

// A missing row and a NULL content both come back as none. The path is used as it stands, without
// normalising.
boost::asio::awaitable<Result<std::optional<std::string>>> fetch_content(SqlPort& ctx, std::string_view path) {
  KORVANE_CO_LET(rows, co_await query_rows(ctx, CONTENT_SQL, sql_params(std::string(path))));
  if (rows.empty()) co_return std::nullopt;
  co_return optional_content_col(rows.front(), "content");
}

Result<Bytes> decode_content(std::string_view content) {
  if (auto bytes = util::base64_decode(content)) return std::move(*bytes);
  return std::unexpected("EINVAL invalid base64 file content: " + base64_fault(content));
}

// Writers store this length as the size column, so damaged content is refused before any row
// changes.
Result<std::int64_t> decoded_len(std::string_view content) {
  if (auto n = util::base64_decoded_size(content)) return static_cast<std::int64_t>(*n);
  return std::unexpected("EINVAL invalid base64 file content: " + base64_fault(content));
}

}  // namespace korvane::persistence
