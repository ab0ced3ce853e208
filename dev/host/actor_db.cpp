#include "actor_db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <variant>
#include <nlohmann/json.hpp>

namespace korvane::devhost {

void ActorDb::StmtCloser::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

namespace {

using Json = nlohmann::ordered_json;


std::expected<Json, std::string> decode_params_tree(std::span<const std::uint8_t> bytes) {
  Json params = Json::from_cbor(bytes.begin(), bytes.end(), true, false, Json::cbor_tag_handler_t::ignore);
  if (params.is_discarded()) return std::unexpected("parameters: invalid CBOR");
  if (!params.is_array()) return std::unexpected("parameters: expected a CBOR array");
  return params;
}

// A parameter as bound: a scalar read straight from the CBOR bytes (texts
// and BLOBs point into them), or an item of the decoded tree.
struct Text {
  std::string_view text;
};
using Param = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, Text,
                           std::span<const std::uint8_t>, const Json*>;

struct Params {
  Json tree;  // only when the fast reading declined
  std::vector<Param> items;
};

// Reads an array of scalars with definite lengths, the whole of what the
// plug-in sends, without building a tree: file content is megabytes. None
// for anything else (nested items, tags, indefinite lengths, half floats,
// bad bytes), which the tree decoder reads or refuses with its own text.
std::optional<std::vector<Param>> read_scalar_params(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  auto head = [&](unsigned& major) -> std::optional<std::uint64_t> {
    if (pos >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[pos++];
    major = b >> 5;
    const unsigned info = b & 0x1F;
    if (info < 24) return info;
    if (info > 27) return std::nullopt;
    const std::size_t width = std::size_t{1} << (info - 24);
    if (bytes.size() - pos < width) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < width; ++k) n = n << 8 | bytes[pos++];
    return n;
  };
  auto body = [&](std::uint64_t n) -> std::optional<std::span<const std::uint8_t>> {
    if (bytes.size() - pos < n) return std::nullopt;
    auto out = bytes.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return out;
  };
  unsigned major = 0;
  auto count = head(major);
  if (!count || major != 4 || *count > bytes.size()) return std::nullopt;
  std::vector<Param> out;
  out.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint8_t first = pos < bytes.size() ? bytes[pos] : 0;
    if (first == 0xF4 || first == 0xF5 || first == 0xF6) {
      ++pos;
      out.emplace_back(first == 0xF6 ? Param(nullptr) : Param(first == 0xF5));
      continue;
    }
    if (first == 0xFA || first == 0xFB) {
      ++pos;
      const std::size_t width = first == 0xFA ? 4 : 8;
      if (bytes.size() - pos < width) return std::nullopt;
      std::uint64_t bits = 0;
      for (std::size_t k = 0; k < width; ++k) bits = bits << 8 | bytes[pos++];
      if (width == 4)
        out.emplace_back(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits))));
      else
        out.emplace_back(std::bit_cast<double>(bits));
      continue;
    }
    auto n = head(major);
    if (!n) return std::nullopt;
    switch (major) {
      case 0:
        out.emplace_back(*n);
        break;
      case 1:
        if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        out.emplace_back(-1 - static_cast<std::int64_t>(*n));
        break;
      case 2:
      case 3: {
        auto b = body(*n);
        if (!b) return std::nullopt;
        if (major == 2)
          out.emplace_back(*b);
        else
          out.emplace_back(Text{{reinterpret_cast<const char*>(b->data()), b->size()}});
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (pos != bytes.size()) return std::nullopt;
  return out;
}

std::expected<Params, std::string> decode_params(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected("parameters: empty buffer, expected a CBOR array");
  Params params;
  if (auto items = read_scalar_params(bytes)) {
    params.items = std::move(*items);
    return params;
  }
  auto tree = decode_params_tree(bytes);
  if (!tree) return std::unexpected(std::move(tree.error()));
  params.tree = std::move(*tree);
  params.items.reserve(params.tree.size());
  for (const auto& item : params.tree) params.items.emplace_back(&item);
  return params;
}

std::expected<void, std::string> check_bind(int rc, int index) {
  if (rc != SQLITE_OK) return std::unexpected(fmt::format("bind parameter {}: {}", index, sqlite3_errstr(rc)));
  return {};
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
  return check_bind(rc, index);
}

std::expected<void, std::string> bind_int64(sqlite3_stmt* stmt, int index, std::int64_t v) {
  return check_bind(sqlite3_bind_int64(stmt, index, v), index);
}

// Texts and BLOBs are bound in place: the parameter bytes outlive the
// statement.
std::expected<void, std::string> bind_one(sqlite3_stmt* stmt, int index, const Param& p) {
  struct Bind {
    sqlite3_stmt* stmt;
    int index;
    std::expected<void, std::string> operator()(std::nullptr_t) const {
      return check_bind(sqlite3_bind_null(stmt, index), index);
    }
    std::expected<void, std::string> operator()(bool b) const { return bind_int64(stmt, index, b ? 1 : 0); }
    std::expected<void, std::string> operator()(std::int64_t i) const { return bind_int64(stmt, index, i); }
    std::expected<void, std::string> operator()(std::uint64_t u) const {
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(fmt::format("parameter {}: integer {} out of range", index, u));
      return bind_int64(stmt, index, static_cast<std::int64_t>(u));
    }
    std::expected<void, std::string> operator()(double d) const {
      return check_bind(sqlite3_bind_double(stmt, index, d), index);
    }
    std::expected<void, std::string> operator()(Text t) const {
      return check_bind(sqlite3_bind_text64(stmt, index, t.text.data(), t.text.size(), SQLITE_STATIC, SQLITE_UTF8),
                        index);
    }
    std::expected<void, std::string> operator()(std::span<const std::uint8_t> b) const {
      return check_bind(sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_STATIC), index);
    }
    std::expected<void, std::string> operator()(const Json* v) const { return bind_param(stmt, index, *v); }
  };
  return std::visit(Bind{stmt, index}, p);
}

void put_head(std::vector<std::uint8_t>& out, unsigned major, std::uint64_t n) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(m | n));
    return;
  }
  const int width = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(m | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27)));
  for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
}

// A text string, as the tree encoder writes one: its head, then the bytes.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_head(out, 3, text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());  // same element type: one memmove
  out.insert(out.end(), p, p + text.size());
}

// One column's value as CBOR, appended to `out`. A text (file content is
// megabytes of it) is written straight from the statement; a BLOB byte by
// byte as the array of values the tree would give (a MiB of content would
// otherwise be a million tree nodes); numbers go through the tree encoder
// so that they come out exactly as before.
void put_column(std::vector<std::uint8_t>& out, sqlite3_stmt* stmt, int i) {
  Json v;
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      v = sqlite3_column_int64(stmt, i);
      break;
    case SQLITE_FLOAT:
      v = sqlite3_column_double(stmt, i);
      break;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return put_text(out, {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))});
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      put_head(out, 4, n);
      out.reserve(out.size() + 2 * n);
      for (std::size_t k = 0; k < n; ++k) {
        if (p[k] >= 24) out.push_back(0x18);
        out.push_back(p[k]);
      }
      return;
    }
    default:
      break;
  }
  Json::to_cbor(v, out);
}

// The current row as a CBOR map in column order; a name that repeats keeps
// its first place and its last value, as assigning into the tree did. Each
// value is written once, straight into `out`.
void put_row(std::vector<std::uint8_t>& out, sqlite3_stmt* stmt, int columns) {
  std::vector<std::pair<std::string_view, int>> cells;  // name, column of its value
  cells.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* column = sqlite3_column_name(stmt, i);
    std::string_view name = column ? column : "";
    auto it = std::find_if(cells.begin(), cells.end(), [&](const auto& c) { return c.first == name; });
    if (it == cells.end()) cells.emplace_back(name, i);
    else it->second = i;
  }
  put_head(out, 5, cells.size());
  for (const auto& [name, column] : cells) {
    put_text(out, name);
    put_column(out, stmt, column);
  }
}

}  // namespace

std::expected<std::unique_ptr<ActorDb>, std::string> ActorDb::open(const std::filesystem::path& file) {
  // Memory statistics take one process-wide lock on every allocation: the
  // actors' databases, each on its own connection, would contend on it.
  static const int no_memstatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)no_memstatus;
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
  // As an engine serving many actors runs its databases: a commit is a
  // write to the log, not a sync of the whole file.
  if (auto r = out->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !r)
    return std::unexpected(r.error());
  return out;
}

ActorDb::~ActorDb() {
  statements_.clear();
  sqlite3_close(db_);
}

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

std::expected<sqlite3_stmt*, std::string> ActorDb::prepare(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second.get();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, &tail) !=
      SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  Stmt stmt(raw);
  if (!stmt) return std::unexpected("empty statement");
  for (const char* p = tail; p < sql.data() + sql.size(); ++p)
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';')
      return std::unexpected("more than one statement");
  // The plug-in sends a few dozen texts over and over; anything beyond that
  // starts the cache afresh.
  if (statements_.size() >= kMaxCachedStatements) statements_.clear();
  return statements_.emplace(std::string(sql), std::move(stmt)).first->second.get();
}

std::expected<std::vector<std::uint8_t>, std::string> ActorDb::step_all(std::string_view sql,
                                                                        std::span<const std::uint8_t> params,
                                                                        bool want_rows) {
  auto values = decode_params(params);
  if (!values) return std::unexpected(values.error());
  std::lock_guard lock(mu_);
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(prepared.error());
  sqlite3_stmt* raw = *prepared;
  // Bindings point into `params`: none may outlive this call.
  struct Done {
    sqlite3_stmt* stmt;
    ~Done() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  } done{raw};
  const auto& items = values->items;
  const int expected = sqlite3_bind_parameter_count(raw);
  if (static_cast<std::size_t>(expected) != items.size())
    return std::unexpected(fmt::format("statement takes {} parameters, got {}", expected, items.size()));
  for (std::size_t i = 0; i < items.size(); ++i)
    if (auto r = bind_one(raw, static_cast<int>(i + 1), items[i]); !r) return std::unexpected(r.error());

  const int columns = sqlite3_column_count(raw);
  // The rows follow room for the array's head, which goes in front of them
  // once their count is known: a MiB-sized answer is not written twice.
  constexpr std::size_t kHeadRoom = 9;
  std::vector<std::uint8_t> rows(kHeadRoom);
  std::uint64_t count = 0;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db_)));
    if (!want_rows) continue;
    put_row(rows, raw, columns);
    ++count;
  }
  if (!want_rows) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> head;
  put_head(head, 4, count);
  const std::size_t unused = kHeadRoom - head.size();
  std::copy(head.begin(), head.end(), rows.begin() + static_cast<std::ptrdiff_t>(unused));
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(unused));
  return rows;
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
