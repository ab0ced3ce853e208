/*
 * Carries out file system calls on the rows of korvane_fs_entries. A call makes sure that the root
 * row exists, finds its operation by name and runs a wrapper that takes the JSON arguments apart,
 * calls the typed function and turns the result back into JSON. The typed functions look up the
 * rows that decide whether a step is allowed and write only after that. Checks and writes are
 * separate statements with no transaction opened here, so their order matters. Content stays
 * Base64 text on its way to and from the table and is decoded only where bytes are cut or resized.
 */
#include "actor-plugin/persistence/fs_ops.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "util/co_try.hpp"
#include "actor-plugin/persistence/readers.hpp"
#include "util/base64.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::persistence {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::json;
using Answer = Result<std::optional<Json>>;

// OR IGNORE makes this repeatable: a root row that is already there keeps its mode and times.
constexpr const char* ROOT_SQL =
    "INSERT OR IGNORE INTO korvane_fs_entries\n\t\t\t(path, is_directory, content, mode, uid, gid, size, atime_ms, "
    "mtime_ms, ctime_ms, birthtime_ms, symlink_target, nlink)\n\t\t\tVALUES (?, 1, NULL, ?, 0, 0, 0, ?, ?, ?, ?, "
    "NULL, 2)";
// The second parameter drops the directory itself, since "/%" also matches "/"; the third drops
// everything deeper than one level.
constexpr const char* LIST_SQL =
    "SELECT path, is_directory, NULL AS content, mode, uid, gid, size, atime_ms, mtime_ms, ctime_ms, "
    "birthtime_ms, symlink_target, nlink\n\t\t\tFROM korvane_fs_entries WHERE path LIKE ? AND path != ? AND path "
    "NOT LIKE ? ORDER BY path";
// Clearing symlink_target turns a link that is written to into a regular file. Owner, atime and
// birthtime keep their values.
constexpr const char* OVERWRITE_SQL =
    "UPDATE korvane_fs_entries\n\t\t\t\tSET is_directory = 0, content = ?, mode = ?, size = ?, mtime_ms = ?, "
    "ctime_ms = ?, symlink_target = NULL, nlink = 1\n\t\t\t\tWHERE path = ?";
constexpr const char* TRUNCATE_SQL =
    "UPDATE korvane_fs_entries SET content = ?, size = ?, mtime_ms = ?, ctime_ms = ? WHERE path = ?";
constexpr const char* DELETE_SQL = "DELETE FROM korvane_fs_entries WHERE path = ?";
// The source and its whole subtree in one statement, so a crash or a failing
// statement never leaves children under a parent that is gone. A descendant
// is a path inside the byte range ["from/", "from0"): '0' follows '/', and
// the column compares bytes, so "%", "_" and letter case are plain bytes.
// The rest after "from" keeps its leading "/"; substr and length count the
// same characters in the path and in the parameter.
constexpr const char* MOVE_SUBTREE_SQL =
    "UPDATE korvane_fs_entries SET path = ? || substr(path, length(?) + 1), ctime_ms = ? "
    "WHERE path = ? OR (path >= ? AND path < ?)";
// This and MODE_SQL must take value, time and path in the same order, because update_one_field
// binds both with one parameter list.
constexpr const char* NLINK_SQL = "UPDATE korvane_fs_entries SET nlink = ?, ctime_ms = ? WHERE path = ?";
constexpr const char* MODE_SQL = "UPDATE korvane_fs_entries SET mode = ?, ctime_ms = ? WHERE path = ?";
constexpr const char* OWNER_SQL = "UPDATE korvane_fs_entries SET uid = ?, gid = ?, ctime_ms = ? WHERE path = ?";
constexpr const char* TIMES_SQL =
    "UPDATE korvane_fs_entries SET atime_ms = ?, mtime_ms = ?, ctime_ms = ? WHERE path = ?";

Result<void> fail(std::string text) { return std::unexpected(std::move(text)); }

// The 64-bit FNV-1a hash, wrapping modulo 2^64. stat_json uses it as the inode number, so the
// number is stable for a path and changes with a rename.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// The part of a time below one second: 1234 ms leaves 234, which is 234000000 ns.
std::int64_t sub_second_ns(std::int64_t ms) { return ms % 1000 * 1000000; }

// The values follow the field order of NewEntry. Mode, size, link count and time are all 64-bit
// integers, so a reordered struct would still compile and mix them up.
NewEntry file_row(std::string path, std::string content, std::int64_t mode, std::int64_t size, std::int64_t now) {
  return {std::move(path), false, std::move(content), mode, size, 1, now, std::nullopt};
}

// A directory starts with size 0 and link count 2, the same as the root row.
NewEntry dir_row(std::string path, std::int64_t mode) {
  return {std::move(path), true, std::nullopt, mode, 0, 2, now_ms(), std::nullopt};
}

// `dir` must be an existing directory; otherwise the listing fails and its error is passed on
// instead of false.
awaitable<Result<bool>> has_children(SqlPort& ctx, std::string_view dir) {
  KORVANE_CO_LET(children, co_await read_dir_entries(ctx, dir));
  co_return !children.empty();
}

// A regular file or link whose content a range operation can work on.
awaitable<Result<Bytes>> file_bytes(SqlPort& ctx, const FsEntry& entry) {
  // An entry without content, such as a symbolic link, counts as zero bytes.
  KORVANE_CO_LET(content, co_await fetch_content(ctx, entry.path));
  co_return decode_content(content ? *content : std::string());
}

}  // namespace

// The window [offset, offset + len) of the bytes that `text` encodes, as
// Base64. Only the groups of four characters that cover it are decoded (a
// read of a large file comes in windows, each fetching the whole text); a
// window that starts on a group is the text's own groups, only a last
// partial one encoded again. The whole text is still checked, so damaged
// content fails as it would when decoded whole.
Result<std::string> base64_window(std::string_view text, std::int64_t offset, std::int64_t len) {
  auto size = decoded_len(text);
  if (!size) return std::unexpected(std::move(size.error()));
  auto n = static_cast<std::uint64_t>(*size);
  // An offset past the end is pulled back to it and gives an empty window. Both numbers must be
  // non-negative, as pread_file ensures, since a negative one would turn huge in the cast.
  auto start = std::min(static_cast<std::uint64_t>(offset), n);
  auto end = std::min(n, start + static_cast<std::uint64_t>(len));  // no wrap: both below 2^63
  if (start == end) return std::string();
  // Three bytes make one group of four characters. For bytes 4 to 6 of 10, start is 4 and end is
  // 7, so the groups are 1 and 2: characters 4 to 11, which hold bytes 3 to 8.
  const std::uint64_t first_group = start / 3, end_group = (end + 2) / 3;
  const std::string_view covering = text.substr(first_group * 4, (end_group - first_group) * 4);
  // A window that ends on a group or at the end of the data can be copied, because the last group
  // of the text already has the right padding.
  if (start % 3 == 0 && (end % 3 == 0 || end == n)) return std::string(covering);
  if (start % 3 == 0) {
    // For bytes 3 to 7 of 10 the first four characters are copied whole; the next group decodes to
    // bytes 6 to 8, of which 5 % 3 = 2 are encoded again with padding.
    const std::size_t whole = static_cast<std::size_t>((end - start) / 3) * 4;
    auto last = util::base64_decode(covering.substr(whole));
    if (!last) return std::unexpected(decode_content(text).error());  // not reached: the text was checked
    std::string out;
    out.reserve(whole + 4);
    out.append(covering.substr(0, whole));
    out += util::base64_encode(std::span<const std::uint8_t>(*last).first((end - start) % 3));
    return out;
  }
  auto bytes = util::base64_decode(covering);
  if (!bytes) return std::unexpected(decode_content(text).error());  // not reached: the text was checked
  // The bytes of the first group that lie before the window: for start 4 that is 4 - 3 = 1.
  const std::uint64_t skip = start - first_group * 3;
  return util::base64_encode(std::span<const std::uint8_t>(*bytes).subspan(skip, end - start));
}

namespace {

// Only directories are refused. A symbolic link passes, and the caller then works on the link's
// own row, not on its target.
awaitable<Result<FsEntry>> require_non_dir(SqlPort& ctx, std::string_view path) {
  KORVANE_CO_LET(entry, co_await lookup_entry_required(ctx, path));
  if (entry.is_directory) co_return std::unexpected("EISDIR is a directory: " + entry.path);
  co_return std::move(entry);
}

// --- the operations as the bridge calls them: arguments in table order ---

Answer none() { return std::optional<Json>{}; }
// An answer has three forms: an error, success without a value as from none(), and success with a
// JSON value, which may itself be false or empty.
Answer value(Json v) { return std::optional<Json>(std::move(v)); }

template <class T>
Answer to_answer(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_void_v<T>)
    return none();
  else
    return value(Json(std::move(*r)));
}

// Also serves "lstat": no lookup follows links, so both calls describe the row at the path itself.
awaitable<Answer> op_stat(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  KORVANE_CO_LET(entry, co_await lookup_entry_required(ctx, path));
  co_return value(stat_json(entry));
}

awaitable<Answer> op_exists(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  KORVANE_CO_LET(entry, co_await lookup_entry(ctx, path));
  // A missing row is the answer false, while a path that normalize_path refuses remains an error.
  co_return value(entry.has_value());
}

awaitable<Answer> op_read_file(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  co_return to_answer(co_await read_file(ctx, path));
}

awaitable<Answer> op_pread(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  KORVANE_CO_LET(offset, required_i64(args, "offset"));
  KORVANE_CO_LET(len, required_len(args));
  co_return to_answer(co_await pread_file(ctx, path, offset, len));
}

awaitable<Answer> op_write_file(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  KORVANE_CO_LET(content, take_string(args, "content"));
  auto mode = optional_i64(args, "mode").value_or(FILE_MODE);
  co_return to_answer(co_await write_file(ctx, path, std::move(content), mode));
}

awaitable<Answer> op_create_file_exclusive(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  KORVANE_CO_LET(content, take_string(args, "content"));
  auto mode = optional_i64(args, "mode").value_or(FILE_MODE);
  co_return to_answer(co_await create_file_exclusive(ctx, path, std::move(content), mode));
}

awaitable<Answer> op_truncate(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  KORVANE_CO_LET(len, required_len(args));
  co_return to_answer(co_await truncate_file(ctx, path, len));
}

// One body for both listings: bare names, or objects with the type flags. The order is that of the
// query, by path.
template <bool WithTypes>
awaitable<Answer> op_read_dir(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  KORVANE_CO_LET(children, co_await read_dir_entries(ctx, path));
  Json out = Json::array();
  for (auto& child : children) {
    if constexpr (WithTypes)
      out.push_back({{"isDirectory", child.is_directory},
                     {"isSymbolicLink", child.symlink_target.has_value()},
                     {"name", std::move(child.name)}});
    else
      out.push_back(std::move(child.name));
  }
  co_return value(std::move(out));
}

awaitable<Answer> op_mkdir(SqlPort& ctx, Json& args) {
  // Anything but a boolean true counts as false. For arguments that are not an object both
  // iterators are end(), so the flag is never dereferenced.
  auto flag = args.is_object() ? args.find("recursive") : args.end();
  bool recursive = flag != args.end() && flag->is_boolean() && flag->get<bool>();
  KORVANE_CO_LET(path, required_path(args));
  auto mode = optional_i64(args, "mode").value_or(DIR_MODE);
  co_return to_answer(co_await create_dir(ctx, path, mode, recursive));
}

awaitable<Answer> op_create_dir(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  auto mode = optional_i64(args, "mode").value_or(DIR_MODE);
  co_return to_answer(co_await create_dir(ctx, path, mode, false));
}

awaitable<Answer> op_remove_file(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  co_return to_answer(co_await remove_file(ctx, path));
}

awaitable<Answer> op_remove_dir(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  co_return to_answer(co_await remove_dir(ctx, path));
}

// Taking the function as a template argument yields a plain function pointer for the table. `from`
// and `to` live in this coroutine's frame, so the views that Body receives stay valid across its
// suspensions.
template <auto Body>
awaitable<Answer> op_two_paths(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(from, required_string(args, "oldPath"));
  KORVANE_CO_LET(to, required_string(args, "newPath"));
  co_return to_answer(co_await Body(ctx, from, to));
}

awaitable<Answer> op_symlink(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(target, required_string(args, "target"));
  KORVANE_CO_LET(path, required_path(args));
  co_return to_answer(co_await symlink_entry(ctx, std::move(target), path));
}

awaitable<Answer> op_read_link(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  co_return to_answer(co_await read_link(ctx, path));
}

// Works on the text alone: no row is read and no link followed, so a path that does not exist
// succeeds too.
awaitable<Answer> op_realpath(SqlPort&, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  co_return to_answer(normalize_path(path));
}

awaitable<Answer> op_chmod(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  KORVANE_CO_LET(mode, required_i64(args, "mode"));
  co_return to_answer(co_await update_one_field(ctx, path, EntryField::mode, mode));
}

awaitable<Answer> op_chown(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  KORVANE_CO_LET(uid, required_i64(args, "uid"));
  KORVANE_CO_LET(gid, required_i64(args, "gid"));
  co_return to_answer(co_await update_owner(ctx, path, uid, gid));
}

awaitable<Answer> op_utimes(SqlPort& ctx, Json& args) {
  KORVANE_CO_LET(path, required_path(args));
  KORVANE_CO_LET(atime, required_i64(args, "atimeMs"));
  KORVANE_CO_LET(mtime, required_i64(args, "mtimeMs"));
  co_return to_answer(co_await update_times(ctx, path, atime, mtime));
}

struct Operation {
  std::string_view name;
  awaitable<Answer> (*run)(SqlPort&, Json&);  // may take values out of the arguments
};

// The count must match the entries. A larger one would leave empty names with null functions at
// the end, and an empty operation name would find one of them.
constexpr std::array<Operation, 22> OPERATIONS{{
    {"stat", op_stat},
    {"lstat", op_stat},
    {"exists", op_exists},
    {"readFile", op_read_file},
    {"pread", op_pread},
    {"writeFile", op_write_file},
    {"createFileExclusive", op_create_file_exclusive},
    {"truncate", op_truncate},
    {"readDir", op_read_dir<false>},
    {"readDirWithTypes", op_read_dir<true>},
    {"mkdir", op_mkdir},
    {"createDir", op_create_dir},
    {"removeFile", op_remove_file},
    {"removeDir", op_remove_dir},
    {"rename", op_two_paths<rename_entry>},
    {"link", op_two_paths<link_entry>},
    {"symlink", op_symlink},
    {"readLink", op_read_link},
    {"realpath", op_realpath},
    {"chmod", op_chmod},
    {"chown", op_chown},
    {"utimes", op_utimes},
}};

}  // namespace

// `args` is held by value in this coroutine, so the reference given to the operation stays valid
// until it finishes, and large contents can be moved out of it.
awaitable<Result<std::optional<Json>>> handle_fs_call(SqlPort& ctx, std::string_view op, Json args) {
  // Must come first: creating "/x" looks up its parent "/", which would fail with ENOENT in an
  // empty table.
  KORVANE_CO_TRY(co_await ensure_fs_root(ctx));
  auto it = std::find_if(OPERATIONS.begin(), OPERATIONS.end(), [&](const Operation& o) { return o.name == op; });
  if (it == OPERATIONS.end()) co_return std::unexpected("ENOSYS unsupported sqlite_vfs operation " + std::string(op));
  co_return co_await it->run(ctx, args);
}

awaitable<Result<void>> ensure_fs_root(SqlPort& ctx) {
  auto now = now_ms();
  co_return co_await run_stmt(ctx, ROOT_SQL, sql_params("/", DIR_MODE, now, now, now, now));
}

// Blocks are 512 bytes, rounded up: 513 bytes give 1024 / 512 = 2. Above the overflow bound no
// 64-bit size is a multiple of 512, so dividing and adding one is exact there.
Json stat_json(const FsEntry& e) {
  // (size + 511) / 512 without overflow near the top of the range.
  auto blocks = e.size > std::numeric_limits<std::int64_t>::max() - 511 ? e.size / 512 + 1 : (e.size + 511) / 512;
  return Json{
      {"atimeMs", e.atime_ms},
      {"atimeNsec", sub_second_ns(e.atime_ms)},
      {"birthtimeMs", e.birthtime_ms},
      {"birthtimeNsec", sub_second_ns(e.birthtime_ms)},
      {"blocks", blocks},
      {"ctimeMs", e.ctime_ms},
      {"ctimeNsec", sub_second_ns(e.ctime_ms)},
      {"dev", 0},
      {"gid", e.gid},
      {"ino", fnv1a(e.path)},
      {"isDirectory", e.is_directory},
      {"isSymbolicLink", e.symlink_target.has_value()},
      {"mode", e.mode},
      {"mtimeMs", e.mtime_ms},
      {"mtimeNsec", sub_second_ns(e.mtime_ms)},
      {"nlink", e.nlink},
      {"rdev", 0},
      {"size", e.size},
      {"uid", e.uid},
  };
}

awaitable<Result<std::vector<FsEntry>>> read_dir_entries(SqlPort& ctx, std::string_view path) {
  KORVANE_CO_LET(d, normalize_path(path));
  KORVANE_CO_LET(dir, co_await lookup_entry_required(ctx, d));
  if (!dir.is_directory) co_return std::unexpected("ENOTDIR not a directory: " + d);
  // The root already ends in a slash; a second one would give "//%", which matches no normalised
  // path.
  auto prefix = d == "/" ? d : d + "/";
  KORVANE_CO_LET(rows, co_await query_rows(ctx, LIST_SQL, sql_params(prefix + "%", d, prefix + "%/%")));
  std::vector<FsEntry> children;
  for (auto& row : rows) {
    // One malformed row fails the whole listing instead of being left out.
    KORVANE_CO_LET(entry, FsEntry::from_row(std::move(row)));
    // LIKE folds ASCII case and treats "_" and "%" as wildcards: keep only
    // the exact children.
    if (parent_path(entry.path) == d) children.push_back(std::move(entry));
  }
  co_return children;
}

awaitable<Result<void>> create_dir(SqlPort& ctx, std::string_view path, std::int64_t mode, bool recursive) {
  KORVANE_CO_LET(p, normalize_path(path));
  // The root row is there already, so creating it succeeds even without `recursive`, where other
  // existing paths give EEXIST.
  if (p == "/") co_return Result<void>{};
  KORVANE_CO_LET(existing, co_await lookup_entry(ctx, p));
  if (existing) {
    if (recursive && existing->is_directory) co_return Result<void>{};
    co_return fail("EEXIST file exists: " + p);
  }
  if (!recursive) {
    KORVANE_CO_TRY(co_await ensure_parent_dir(ctx, p));
  } else {
    // Ancestors top-down, the root excluded: "/x", "/x/y" for "/x/y/z".
    for (auto slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      auto ancestor = p.substr(0, slash);
      KORVANE_CO_LET(row, co_await lookup_entry(ctx, ancestor));
      // A missing ancestor gets the mode asked for the final directory. Going from the top down
      // means that no row is inserted before its parent; ancestors already made stay if a later
      // step fails.
      if (!row) {
        auto dir = dir_row(ancestor, mode);
        KORVANE_CO_TRY(co_await insert_entry(ctx, std::move(dir)));
      } else if (!row->is_directory) {
        co_return fail("ENOTDIR parent is not a directory: " + ancestor);
      }
    }
  }
  auto dir = dir_row(std::move(p), mode);
  co_return co_await insert_entry(ctx, std::move(dir));
}

awaitable<Result<void>> write_file(SqlPort& ctx, std::string_view path, std::string content, std::int64_t mode) {
  KORVANE_CO_LET(p, normalize_path(path));
  KORVANE_CO_TRY(co_await ensure_parent_dir(ctx, p));
  // Checks the content before any row is touched and yields the size to store with it.
  KORVANE_CO_LET(size, decoded_len(content));
  auto now = now_ms();
  KORVANE_CO_LET(existing, co_await lookup_entry(ctx, p));
  if (!existing) {
    auto file = file_row(std::move(p), std::move(content), mode, size, now);
    co_return co_await insert_entry(ctx, std::move(file));
  }
  // Writing to "/" ends here, since the root has no parent to check and its row is a directory.
  if (existing->is_directory) co_return fail("EISDIR is a directory: " + p);
  co_return co_await run_stmt(ctx, OVERWRITE_SQL, sql_params(std::move(content), mode, size, now, now, std::move(p)));
}

awaitable<Result<void>> create_file_exclusive(SqlPort& ctx, std::string_view path, std::string content,
                                              std::int64_t mode) {
  KORVANE_CO_LET(p, normalize_path(path));
  // Looked up before the parent and the content are checked, so an existing path reports EEXIST
  // even when the content is damaged.
  KORVANE_CO_LET(existing, co_await lookup_entry(ctx, p));
  if (existing) co_return fail("EEXIST file exists: " + p);
  KORVANE_CO_TRY(co_await ensure_parent_dir(ctx, p));
  KORVANE_CO_LET(size, decoded_len(content));
  auto file = file_row(std::move(p), std::move(content), mode, size, now_ms());
  co_return co_await insert_entry(ctx, std::move(file));
}

// Returns the stored Base64 text as it is; an entry without content reads as an empty text.
awaitable<Result<std::string>> read_file(SqlPort& ctx, std::string_view path) {
  KORVANE_CO_LET(entry, co_await require_non_dir(ctx, path));
  KORVANE_CO_LET(content, co_await fetch_content(ctx, entry.path));
  co_return content ? std::move(*content) : std::string();
}

awaitable<Result<std::string>> pread_file(SqlPort& ctx, std::string_view path, std::int64_t offset,
                                          std::int64_t len) {
  // base64_window casts both numbers to unsigned, so negative ones have to be stopped here.
  if (offset < 0 || len < 0) co_return std::unexpected(std::string("EINVAL negative pread offset or length"));
  KORVANE_CO_LET(entry, co_await require_non_dir(ctx, path));
  KORVANE_CO_LET(stored, co_await fetch_content(ctx, entry.path));
  co_return base64_window(stored ? *stored : std::string(), offset, len);
}

awaitable<Result<void>> truncate_file(SqlPort& ctx, std::string_view path, std::int64_t len) {
  if (len < 0) co_return fail("EINVAL negative truncate length");
  KORVANE_CO_LET(entry, co_await require_non_dir(ctx, path));
  // The new content is built whole in memory: refuse what could exhaust it.
  if (len > MAX_TRUNCATE_LEN) co_return fail("EFBIG file too large: " + entry.path);
  // Damaged stored content fails here, before the row is changed.
  KORVANE_CO_LET(bytes, co_await file_bytes(ctx, entry));
  // Cuts or extends: "abc" set to length 5 gains two zero bytes, and set to 2 it becomes "ab".
  bytes.resize(static_cast<std::size_t>(len), 0);
  auto mtime = now_ms();
  auto ctime = now_ms();
  co_return co_await run_stmt(ctx, TRUNCATE_SQL, sql_params(util::base64_encode(bytes), len, mtime, ctime, entry.path));
}

// Deletes the row at the path itself, so removing a symbolic link leaves its target alone.
awaitable<Result<void>> remove_file(SqlPort& ctx, std::string_view path) {
  KORVANE_CO_LET(entry, co_await require_non_dir(ctx, path));
  co_return co_await run_stmt(ctx, DELETE_SQL, sql_params(entry.path));
}

awaitable<Result<void>> remove_dir(SqlPort& ctx, std::string_view path) {
  KORVANE_CO_LET(entry, co_await lookup_entry_required(ctx, path));
  if (!entry.is_directory) co_return fail("ENOTDIR not a directory: " + entry.path);
  if (entry.path == "/") co_return fail("EBUSY cannot remove root directory");
  // Rows are independent of each other, so deleting a directory that still has children would
  // leave them without a parent row.
  KORVANE_CO_LET(busy, co_await has_children(ctx, entry.path));
  if (busy) co_return fail("ENOTEMPTY directory not empty: " + entry.path);
  co_return co_await run_stmt(ctx, DELETE_SQL, sql_params(entry.path));
}

awaitable<Result<void>> rename_entry(SqlPort& ctx, std::string_view old_path, std::string_view new_path) {
  KORVANE_CO_LET(from, normalize_path(old_path));
  KORVANE_CO_LET(to, normalize_path(new_path));
  if (from == "/") co_return fail("EBUSY cannot rename root directory");
  KORVANE_CO_LET(source, co_await lookup_entry_required(ctx, from));
  // The source and the new parent are both checked before an existing destination is deleted, so a
  // rename refused by either changes nothing.
  KORVANE_CO_TRY(co_await ensure_parent_dir(ctx, to));
  // Onto its own path: the steps below would delete the source as the
  // destination; renaming a file onto itself changes nothing.
  if (from == to) co_return Result<void>{};
  // The slash keeps siblings apart: "/a" may move to "/ab" but not to "/a/b".
  auto from_dir = from + "/";
  if (source.is_directory && to.starts_with(from_dir)) co_return fail("EINVAL cannot move directory into itself");
  KORVANE_CO_LET(target, co_await lookup_entry(ctx, to));
  if (target) {
    if (target->is_directory) {
      KORVANE_CO_LET(busy, co_await has_children(ctx, target->path));
      if (busy) co_return fail("ENOTEMPTY target directory not empty: " + target->path);
    }
    // The old destination row has to go first, or the move would put a second row at the same
    // path.
    KORVANE_CO_TRY(co_await run_stmt(ctx, DELETE_SQL, sql_params(target->path)));
  }
  auto from_end = from + "0";  // the first path past every "from/..."
  // From "/a" to "/b", the row "/a/x" keeps its text from character 3 on, "/x", and becomes
  // "/b/x"; the row "/a" keeps nothing and becomes "/b". ctime changes on all moved rows.
  co_return co_await run_stmt(ctx, MOVE_SUBTREE_SQL,
                              sql_params(std::move(to), from, now_ms(), from, std::move(from_dir), std::move(from_end)));
}

// The new row gets its own copy of the content, mode, size and link target, so a later write to
// one path does not show at the other.
awaitable<Result<void>> link_entry(SqlPort& ctx, std::string_view old_path, std::string_view new_path) {
  KORVANE_CO_LET(from, normalize_path(old_path));
  KORVANE_CO_LET(to, normalize_path(new_path));
  KORVANE_CO_LET(existing, co_await lookup_entry(ctx, to));
  if (existing) co_return fail("EEXIST file exists: " + to);
  KORVANE_CO_TRY(co_await ensure_parent_dir(ctx, to));
  KORVANE_CO_LET(source, co_await lookup_entry_required(ctx, from));
  if (source.is_directory) co_return fail("EPERM cannot hard-link directory: " + from);
  // The looked-up source carries no content, so it has to be fetched by itself.
  KORVANE_CO_LET(content, co_await fetch_content(ctx, from));
  NewEntry copy{std::move(to), false, std::move(content), source.mode, source.size, 1, now_ms(), source.symlink_target};
  KORVANE_CO_TRY(co_await insert_entry(ctx, std::move(copy)));
  // Runs after the insert, so a failed insert leaves the source's link count as it was.
  co_return co_await update_one_field(ctx, from, EntryField::nlink, source.nlink + 1);
}

// The target is stored as given, neither normalised nor looked up, so a link may point at nothing.
awaitable<Result<void>> symlink_entry(SqlPort& ctx, std::string target, std::string_view path) {
  KORVANE_CO_LET(p, normalize_path(path));
  KORVANE_CO_LET(existing, co_await lookup_entry(ctx, p));
  if (existing) co_return fail("EEXIST file exists: " + p);
  KORVANE_CO_TRY(co_await ensure_parent_dir(ctx, p));
  // Taken before the target is moved into the row; a link's size is the byte length of its target
  // text.
  auto size = static_cast<std::int64_t>(target.size());
  NewEntry row{std::move(p), false, std::nullopt, SYMLINK_MODE, size, 1, now_ms(), std::move(target)};
  co_return co_await insert_entry(ctx, std::move(row));
}

awaitable<Result<std::string>> read_link(SqlPort& ctx, std::string_view path) {
  KORVANE_CO_LET(entry, co_await lookup_entry_required(ctx, path));
  if (!entry.symlink_target) co_return std::unexpected("EINVAL not a symbolic link: " + entry.path);
  co_return std::move(*entry.symlink_target);
}

awaitable<Result<void>> update_one_field(SqlPort& ctx, std::string_view path, EntryField field, std::int64_t value) {
  KORVANE_CO_LET(p, normalize_path(path));
  // An UPDATE that matches no row is no error in SQL, so this lookup is what reports a missing
  // path as ENOENT.
  KORVANE_CO_TRY(co_await lookup_entry_required(ctx, p));
  co_return co_await run_stmt(ctx, field == EntryField::nlink ? NLINK_SQL : MODE_SQL, sql_params(value, now_ms(), p));
}

awaitable<Result<void>> update_owner(SqlPort& ctx, std::string_view path, std::int64_t uid, std::int64_t gid) {
  KORVANE_CO_LET(p, normalize_path(path));
  // The entry itself is not used; the lookup only makes a missing path fail. Both ids are then
  // replaced together in one statement.
  KORVANE_CO_TRY(co_await lookup_entry_required(ctx, p));
  co_return co_await run_stmt(ctx, OWNER_SQL, sql_params(uid, gid, now_ms(), p));
}

awaitable<Result<void>> update_times(SqlPort& ctx, std::string_view path, std::int64_t atime_ms,
                                     std::int64_t mtime_ms) {
  KORVANE_CO_LET(p, normalize_path(path));
  KORVANE_CO_TRY(co_await lookup_entry_required(ctx, p));
  // Access and modification times come from the caller, while ctime is set to the present moment.
  co_return co_await run_stmt(ctx, TIMES_SQL, sql_params(atime_ms, mtime_ms, now_ms(), p));
}

}  // namespace korvane::persistence
