/*
 * Encodes statement parameters as CBOR, hands them with the SQL text to the engine, and turns
 * query answers back into rows. Both coroutines encode before they wait, so an encoding error ends
 * the call before the engine sees the statement. Whichever step fails first, its error text goes
 * to the caller unchanged. No state is kept between calls.
 */
#include "actor-plugin/persistence/sql.hpp"

#include <chrono>

#include "actor-plugin-abi/cbor_json.hpp"
#include "actor-plugin-abi/cbor_reader.hpp"
#include "actor-plugin-abi/json_compat_encoder.hpp"

namespace korvane::persistence {

boost::asio::awaitable<Result<std::vector<Row>>> query_rows(SqlPort& ctx, std::string sql, Params params) {
  auto encoded = cbor_params(params);
  params.clear();  // file content is not held beside its encoding
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto answer = co_await ctx.db_query(std::move(sql), std::move(*encoded));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_rows(answer->bytes());
}

boost::asio::awaitable<Result<void>> run_stmt(SqlPort& ctx, std::string sql, Params params) {
  auto encoded = cbor_params(params);
  // The coroutine frame keeps params until the statement ends, so uncleared values would stay in
  // memory through the wait.
  params.clear();
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto answer = co_await ctx.db_run(std::move(sql), std::move(*encoded));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

Result<Bytes> cbor_params(const Params& params) {
  // Sized once: a file's content is most of the bytes, and growing by
  // doubling would hold up to twice its size.
  std::size_t estimate = 9;
  for (const auto& p : params) {
    if (p.is_string()) estimate += p.get_ref<const std::string&>().size();
    else if (p.is_binary()) estimate += p.get_binary().size();
    // 9 bytes is the longest CBOR head (one type byte, eight of length); a single 1000-byte string
    // reserves 9 + 1000 + 9 = 1018.
    estimate += 9;
  }
  Bytes out;
  out.reserve(estimate);
  abi::codec::JsonCompatSerializer writer(out);
  writer.begin_seq(params.size());
  for (const auto& p : params) writer.write_json(p);
  return out;
}

Result<std::vector<Row>> decode_rows(std::span<const std::uint8_t> answer) {
  std::vector<Row> rows;
  if (answer.empty()) return rows;
  auto item = abi::codec::read_cbor(answer);
  if (!item) return std::unexpected(item.error().message());
  auto value = abi::codec::cbor_to_json(std::move(*item));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_array()) return rows;
  // Row is the JSON object's own map type, so each row is moved out whole, not copied.
  for (auto& v : *value)
    if (v.is_object()) rows.push_back(std::move(v.get_ref<Row&>()));
  return rows;
}

std::int64_t now_ms() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace korvane::persistence
