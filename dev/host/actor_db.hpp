// One actor's SQL database as the engine keeps it: an SQLite file, scripts
// run whole, statements bound from a CBOR array of positional parameters and
// rows answered as a CBOR array of maps (column name to value; text as text
// strings, BLOBs as arrays of byte values, never CBOR byte strings).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::devhost {

class ActorDb {
 public:
  static std::expected<std::unique_ptr<ActorDb>, std::string> open(const std::filesystem::path& file);
  ~ActorDb();
  ActorDb(const ActorDb&) = delete;
  ActorDb& operator=(const ActorDb&) = delete;

  std::expected<void, std::string> exec(std::string_view script);
  // One statement; the answer is the CBOR rows (an empty array for none).
  std::expected<std::vector<std::uint8_t>, std::string> query(std::string_view sql,
                                                              std::span<const std::uint8_t> params);
  // One statement; the answer carries no bytes.
  std::expected<void, std::string> run(std::string_view sql, std::span<const std::uint8_t> params);

 private:
  explicit ActorDb(sqlite3* db) : db_(db) {}
  std::expected<std::vector<std::uint8_t>, std::string> step_all(std::string_view sql,
                                                                 std::span<const std::uint8_t> params,
                                                                 bool want_rows);
  struct StmtCloser {
    void operator()(sqlite3_stmt* s) const;
  };
  using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;
  static constexpr std::size_t kMaxCachedStatements = 128;
  // A prepared statement of the cache, checked to be one statement; mu_ held.
  std::expected<sqlite3_stmt*, std::string> prepare(std::string_view sql);

  // Looked up by the statement's text as it lies in the plug-in's buffer.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::mutex mu_;
  sqlite3* db_;
  std::unordered_map<std::string, Stmt, TextHash, std::equal_to<>> statements_;  // guarded by mu_
};

}  // namespace korvane::devhost
