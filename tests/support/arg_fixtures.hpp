// Argument records shaped like the actions' own (map or array form,
// defaults, an enum, a free-form field), shared by the decoder tests, the
// fuzz target and the benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "actor-plugin-abi/cbor_json.hpp"
#include "actor-plugin-abi/cbor_reader.hpp"
#include "actor-plugin-abi/cbor_record.hpp"
#include "actor-plugin-abi/cbor_value.hpp"
#include "actor-plugin-abi/json_compat_encoder.hpp"
#include "actor-plugin-abi/positional_decoder.hpp"
#include "actor-plugin/actions/fetch_options.hpp"
#include "util/hex.hpp"

namespace fixtures {
namespace codec = korvane::abi::codec;

using FetchOptions = korvane::plugin::actions::network::FetchOptions;

struct ExecOptions {
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  static constexpr std::string_view record_name = "ExecActionOptions";
  static constexpr auto fields = std::tuple{codec::field("env", &ExecOptions::env, codec::defaulted),
                                            codec::field("cwd", &ExecOptions::cwd, codec::defaulted)};
};

enum class Overlap { allow, skip, queue };
constexpr auto enum_cases(std::type_identity<Overlap>) {
  return std::array<std::string_view, 3>{"allow", "skip", "queue"};
}

struct CronOptions {
  std::optional<std::string> id;  // optional, but not defaulted: needed in array form
  std::string schedule;
  codec::CborValue action;
  std::optional<Overlap> overlap;
  static constexpr std::string_view record_name = "CronJobOptionsDto";
  static constexpr auto fields = std::tuple{codec::field("id", &CronOptions::id),
                                            codec::field("schedule", &CronOptions::schedule),
                                            codec::field("action", &CronOptions::action),
                                            codec::field("overlap", &CronOptions::overlap, codec::defaulted)};
};

}  // namespace fixtures

// Free-form fields are written back through their JSON form (tests only).
template <>
struct korvane::abi::codec::JsonCompatEncode<korvane::abi::codec::CborValue> {
  static void write(JsonCompatSerializer& s, const CborValue& v) {
    auto j = cbor_to_json(v);
    if (j) s.write_json(*j);
    else s.fail(j.error());
  }
};

namespace fixtures {

template <class... T>
std::string decode_as_text(std::span<const std::uint8_t> bytes) {
  auto r = codec::decode_positional<T...>(bytes);
  if (!r) return "! " + r.error().chain_text();
  auto enc = codec::encode_json_compat_to_vec(*r);
  if (!enc) return "encode failed: " + enc.error().chain_text();
  auto v = codec::read_cbor(*enc);
  if (!v) return "reread failed";
  auto j = codec::cbor_to_json(*v);
  return j ? j->dump() : "json failed";
}

// Bytes from hex digits; "-" stands for none.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  if (hex == "-") return out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

template <class... T>
struct Tuple {};

inline constexpr std::string_view tuple_names[] = {"unit", "text",  "text2", "resize", "pid",
                                                   "preview", "fetch", "exec", "cron", "spawn"};

// fn(Tuple<T...>{}) for the named tuple's types; "?" for unknown names.
template <class Fn>
std::string with_tuple(std::string_view tuple, Fn fn) {
  using std::optional, std::string, std::vector;
  if (tuple == "unit") return fn(Tuple<>{});
  if (tuple == "text") return fn(Tuple<string>{});
  if (tuple == "text2") return fn(Tuple<string, string>{});
  if (tuple == "resize") return fn(Tuple<string, std::uint16_t, std::uint16_t>{});
  if (tuple == "pid") return fn(Tuple<std::uint32_t>{});
  if (tuple == "preview") return fn(Tuple<std::uint16_t, std::uint64_t>{});
  if (tuple == "fetch") return fn(Tuple<std::uint16_t, string, optional<FetchOptions>>{});
  if (tuple == "exec") return fn(Tuple<string, optional<ExecOptions>>{});
  if (tuple == "cron") return fn(Tuple<CronOptions>{});
  if (tuple == "spawn") return fn(Tuple<string, vector<string>, optional<ExecOptions>>{});
  return "?";
}

// Decodes `bytes` as the named tuple; the result re-encoded as JSON text, or
// "! " and the error chain.
inline std::string decode_named(std::string_view tuple, std::span<const std::uint8_t> bytes) {
  return with_tuple(tuple, [&]<class... T>(Tuple<T...>) { return decode_as_text<T...>(bytes); });
}

// The direct path against the tree path on `bytes`: "direct" when it read
// them and agrees with the tree path, "tree" when it declined them, else
// what went wrong.
inline std::string compare_paths(std::string_view tuple, std::span<const std::uint8_t> bytes) {
  return with_tuple(tuple, [&]<class... T>(Tuple<T...>) -> std::string {
    std::tuple<T...> direct;
    if (!codec::detail::decode_direct(bytes, direct)) return "tree";
    auto tree = codec::detail::decode_tree<T...>(bytes);
    if (!tree) return "direct accepts what the tree rejects: " + tree.error().chain_text();
    // Compared through their encodings (which fail alike on values with no
    // JSON form, such as byte strings in a free-form field).
    auto outcome = [](const auto& t) {
      auto enc = codec::encode_json_compat_to_vec(t);
      return enc ? korvane::util::hex_lower(*enc) : "! " + enc.error().chain_text();
    };
    return outcome(direct) == outcome(*tree) ? "direct" : "the paths differ";
  });
}

}  // namespace fixtures
