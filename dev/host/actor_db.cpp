#include "actor_db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace korvane::devhost {

namespace {

using Json = nlohmann::ordered_json;

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

std::expected<Json, std::string> decode_params(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected("parameters: empty buffer, expected a CBOR array");
  Json params = Json::from_cbor(bytes.begin(), bytes.end(), true, false, Json::cbor_tag_handler_t::ignore);
  if (params.is_discarded()) return std::unexpected("parameters: invalid CBOR");
  if (!params.is_array()) return std::unexpected("parameters: expected a CBOR array");
  return params;
}

std::expected<void, std::string> bind_param(sqlite3_stmt* stmt, int index, const Json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Json::value_t::null:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(fmt::format("parameter {}: integer {} out of range", index, u));
      rc = sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(u));
      break;
    }
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(stmt, index, v.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      rc = sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
    default: {  // arrays and objects are stored as their JSON text
      const std::string s = v.dump();
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
  }
  if (rc != SQLITE_OK) return std::unexpected(fmt::format("bind parameter {}: {}", index, sqlite3_errstr(rc)));
  return {};
}

Json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      Json bytes = Json::array();
      for (std::size_t k = 0; k < n; ++k) bytes.push_back(p[k]);
      return bytes;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::expected<std::unique_ptr<ActorDb>, std::string> ActorDb::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(fmt::format("open {}: {}", file.string(), why));
  }
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<ActorDb> out(new ActorDb(db));
  if (auto r = out->exec("PRAGMA foreign_keys = ON;"); !r) return std::unexpected(r.error());
  return out;
}

ActorDb::~ActorDb() { sqlite3_close(db_); }

std::expected<void, std::string> ActorDb::exec(std::string_view script) {
  const std::string text(script);  // sqlite3_exec wants a terminated string
  std::lock_guard lock(mu_);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return std::unexpected(why);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> ActorDb::step_all(std::string_view sql,
                                                                        std::span<const std::uint8_t> params,
                                                                        bool want_rows) {
  auto values = decode_params(params);
  if (!values) return std::unexpected(values.error());
  std::lock_guard lock(mu_);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  Stmt stmt(raw);
  if (!stmt) return std::unexpected("empty statement");
  for (const char* p = tail; p < sql.data() + sql.size(); ++p)
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';')
      return std::unexpected("more than one statement");
  const int expected = sqlite3_bind_parameter_count(raw);
  if (static_cast<std::size_t>(expected) != values->size())
    return std::unexpected(fmt::format("statement takes {} parameters, got {}", expected, values->size()));
  for (std::size_t i = 0; i < values->size(); ++i)
    if (auto r = bind_param(raw, static_cast<int>(i + 1), (*values)[i]); !r) return std::unexpected(r.error());

  Json rows = Json::array();
  const int columns = sqlite3_column_count(raw);
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    if (!want_rows) continue;
    Json row = Json::object();
    for (int i = 0; i < columns; ++i) row[sqlite3_column_name(raw, i)] = column_value(raw, i);
    rows.push_back(std::move(row));
  }
  if (!want_rows) return std::vector<std::uint8_t>{};
  return Json::to_cbor(rows);
}

std::expected<std::vector<std::uint8_t>, std::string> ActorDb::query(std::string_view sql,
                                                                     std::span<const std::uint8_t> params) {
  return step_all(sql, params, true);
}

std::expected<void, std::string> ActorDb::run(std::string_view sql, std::span<const std::uint8_t> params) {
  auto r = step_all(sql, params, false);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace korvane::devhost
