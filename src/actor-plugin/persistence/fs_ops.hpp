// The VM's root file system served from the actor's database: the 22
// operations that the sidecar asks for through JS bridge calls, answered
// with JSON values or errno-prefixed error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actor-plugin/persistence/fs_entry.hpp"

namespace korvane::persistence {

// Longest length that truncate will build in memory (256 MiB).
inline constexpr std::int64_t MAX_TRUNCATE_LEN = 268435456;

// One call: creates the root row if needed, then runs operation `op` with
// its arguments. No value for operations that only change the store.
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> handle_fs_call(SqlPort& ctx, std::string_view op,
                                                                              nlohmann::json args);

boost::asio::awaitable<Result<void>> ensure_fs_root(SqlPort& ctx);
// The stat object of an entry (19 integer and boolean members).
nlohmann::json stat_json(const FsEntry& entry);
// The direct children of a directory, in path order.
boost::asio::awaitable<Result<std::vector<FsEntry>>> read_dir_entries(SqlPort& ctx, std::string_view path);

// Operation bodies; also used directly by the transcript writer.
boost::asio::awaitable<Result<void>> create_dir(SqlPort& ctx, std::string_view path, std::int64_t mode,
                                                bool recursive);
boost::asio::awaitable<Result<void>> write_file(SqlPort& ctx, std::string_view path, std::string content,
                                                std::int64_t mode);
boost::asio::awaitable<Result<void>> create_file_exclusive(SqlPort& ctx, std::string_view path, std::string content,
                                                           std::int64_t mode);
boost::asio::awaitable<Result<std::string>> read_file(SqlPort& ctx, std::string_view path);
boost::asio::awaitable<Result<std::string>> pread_file(SqlPort& ctx, std::string_view path, std::int64_t offset,
                                                       std::int64_t len);
// What pread answers for the stored Base64 `text`: the bytes of the window
// [offset, offset + len), cut to the content, as Base64 (offset, len >= 0).
Result<std::string> base64_window(std::string_view text, std::int64_t offset, std::int64_t len);
boost::asio::awaitable<Result<void>> truncate_file(SqlPort& ctx, std::string_view path, std::int64_t len);
boost::asio::awaitable<Result<void>> remove_file(SqlPort& ctx, std::string_view path);
boost::asio::awaitable<Result<void>> remove_dir(SqlPort& ctx, std::string_view path);
boost::asio::awaitable<Result<void>> rename_entry(SqlPort& ctx, std::string_view old_path, std::string_view new_path);
boost::asio::awaitable<Result<void>> link_entry(SqlPort& ctx, std::string_view old_path, std::string_view new_path);
boost::asio::awaitable<Result<void>> symlink_entry(SqlPort& ctx, std::string target, std::string_view path);
boost::asio::awaitable<Result<std::string>> read_link(SqlPort& ctx, std::string_view path);

enum class EntryField { mode, nlink };
boost::asio::awaitable<Result<void>> update_one_field(SqlPort& ctx, std::string_view path, EntryField field,
                                                      std::int64_t value);
boost::asio::awaitable<Result<void>> update_owner(SqlPort& ctx, std::string_view path, std::int64_t uid,
                                                  std::int64_t gid);
boost::asio::awaitable<Result<void>> update_times(SqlPort& ctx, std::string_view path, std::int64_t atime_ms,
                                                  std::int64_t mtime_ms);

}  // namespace korvane::persistence
