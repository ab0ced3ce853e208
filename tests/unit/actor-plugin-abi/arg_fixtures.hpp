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

namespace fixtures {
namespace codec = korvane::abi::codec;

// Each field can be left out on its own, and its optional then stays empty, which the caller can
// tell apart from an empty text, map or list.
struct FetchOptions {
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::vector<std::uint8_t>> body;
  static constexpr std::string_view record_name = "FetchOptions";
  // The order of this tuple is the order of the elements in array form, so moving an entry changes
  // which value lands in which member.
  static constexpr auto fields = std::tuple{codec::field("method", &FetchOptions::method, codec::defaulted),
                                            codec::field("headers", &FetchOptions::headers, codec::defaulted),
                                            codec::field("body", &FetchOptions::body, codec::defaulted)};
};

struct ExecOptions {
  // Not an optional: a missing env becomes an empty map, so "not given" and "given but empty" look
  // the same, unlike with cwd.
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  static constexpr std::string_view record_name = "ExecActionOptions";
  static constexpr auto fields = std::tuple{codec::field("env", &ExecOptions::env, codec::defaulted),
                                            codec::field("cwd", &ExecOptions::cwd, codec::defaulted)};
};

enum class Overlap { allow, skip, queue };
// The parameter carries no data. It lets the codec find this function through the enum's own
// namespace. The texts stand in the order of the enumerators, so index 1 is "skip" for
// Overlap::skip, and a new case must be added to both in the same place.
constexpr auto enum_cases(std::type_identity<Overlap>) {
  return std::array<std::string_view, 3>{"allow", "skip", "queue"};
}

struct CronOptions {
  std::optional<std::string> id;  // optional, but not defaulted: needed in array form
  std::string schedule;
  // Kept as a raw CBOR value, so any shape is accepted and nothing about its content is checked
  // during decoding.
  codec::CborValue action;
  std::optional<Overlap> overlap;
  static constexpr std::string_view record_name = "CronJobOptionsDto";
  // Just the last field is defaulted, so an array of id, schedule and action is enough, with null
  // standing for an absent id.
  static constexpr auto fields = std::tuple{codec::field("id", &CronOptions::id),
                                            codec::field("schedule", &CronOptions::schedule),
                                            codec::field("action", &CronOptions::action),
                                            codec::field("overlap", &CronOptions::overlap, codec::defaulted)};
};

}  // namespace fixtures

// Free-form fields are written back through their JSON form (tests only).
template <>
struct korvane::abi::codec::JsonCompatEncode<korvane::abi::codec::CborValue> {
  // The specialization has to come before the first use that would encode a CborValue, which here
  // is the "cron" case of decode_named through CronOptions::action.
  static void write(JsonCompatSerializer& s, const CborValue& v) {
    auto j = cbor_to_json(v);
    // Not every CBOR value has a JSON form: a byte string or a map key that is not text is
    // refused. The refusal is passed to the serializer, and decode_as_text then returns it as
    // "encode failed: ".
    if (j) s.write_json(*j);
    else s.fail(j.error());
  }
};

namespace fixtures {

// Takes the bytes through four stages: decode into the tuple, encode that in the JSON-compatible
// form, read the result back as CBOR and print it as JSON. Each stage has its own failure text, so
// "! " stands for input the decoder refused and the others for trouble after it.
template <class... T>
std::string decode_as_text(std::span<const std::uint8_t> bytes) {
  auto r = codec::decode_positional<T...>(bytes);
  if (!r) return "! " + r.error().chain_text();
  // The encoder's output is CBOR again, not JSON text, which is why it is read back before being
  // printed.
  auto enc = codec::encode_json_compat_to_vec(*r);
  if (!enc) return "encode failed: " + enc.error().chain_text();
  auto v = codec::read_cbor(*enc);
  if (!v) return "reread failed";
  auto j = codec::cbor_to_json(*v);
  return j ? j->dump() : "json failed";
}

// Decodes `bytes` as the named tuple; the result re-encoded as JSON text, or
// "! " and the error chain. Unknown names give "?".
inline std::string decode_named(std::string_view tuple, std::span<const std::uint8_t> bytes) {
  using std::optional, std::string, std::vector;
  // An empty type list decodes a payload that carries no arguments.
  if (tuple == "unit") return decode_as_text<>(bytes);
  if (tuple == "text") return decode_as_text<string>(bytes);
  if (tuple == "text2") return decode_as_text<string, string>(bytes);
  if (tuple == "resize") return decode_as_text<string, std::uint16_t, std::uint16_t>(bytes);
  if (tuple == "pid") return decode_as_text<std::uint32_t>(bytes);
  // Both types are unsigned, so this case covers the range limits of 16 and 64 bits.
  if (tuple == "preview") return decode_as_text<std::uint16_t, std::uint64_t>(bytes);
  // The trailing optional lets one tuple accept payloads both with and without options.
  if (tuple == "fetch") return decode_as_text<std::uint16_t, string, optional<FetchOptions>>(bytes);
  if (tuple == "exec") return decode_as_text<string, optional<ExecOptions>>(bytes);
  if (tuple == "cron") return decode_as_text<CronOptions>(bytes);
  // The list in the middle has no optional around it, unlike the options that follow.
  if (tuple == "spawn") return decode_as_text<string, vector<string>, optional<ExecOptions>>(bytes);
  return "?";
}

}  // namespace fixtures
