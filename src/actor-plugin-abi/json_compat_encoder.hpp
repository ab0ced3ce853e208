// The JSON-compatible CBOR encoding of every action reply and broadcast:
// only what a JSON value can hold, byte buffers as ["$Uint8Array", base64],
// records as maps in declaration order, JSON objects in key byte order.
// One pass straight into the output buffer, no intermediate tree.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "actor-plugin-abi/cbor_record.hpp"
#include "actor-plugin-abi/cbor_writer.hpp"
#include "util/error.hpp"

namespace korvane::abi::codec {

class JsonCompatSerializer;

// Customisation point for types that are neither built in nor a Record:
//   template <> struct JsonCompatEncode<ProcessTreeNode> {
//     static void write(JsonCompatSerializer& s, const ProcessTreeNode& v);
//   };
template <class T>
struct JsonCompatEncode;

template <class T>
concept HasJsonCompatEncode = requires(JsonCompatSerializer& s, const T& v) { JsonCompatEncode<T>::write(s, v); };

// The entries of one map or record being written.
class JsonCompatSerializeStruct {
 public:
  template <class T>
  void write_field(std::string_view key, const T& value);
  // Every declared field of `record` (its omit_if_absent fields when present).
  template <Record R>
  void write_fields_of(const R& record);
  // Closes an open-ended map; nothing for a counted one.
  void end();

 private:
  friend class JsonCompatSerializer;
  JsonCompatSerializeStruct(JsonCompatSerializer& s, bool open_ended) : s_(s), open_ended_(open_ended) {}
  JsonCompatSerializer& s_;
  bool open_ended_;
};

// Bytes held as their canonical Base64 text (file content read through the
// sidecar): encoded as the bytes would be, without decoding them first.
struct Base64Bytes {
  std::string text;
};

class JsonCompatSerializer {
 public:
  explicit JsonCompatSerializer(std::vector<std::uint8_t>& out) : w_(out) {}

  void write_null() { w_.write_null(); }
  void write_bool(bool v) { w_.write_bool(v); }
  void write_u64(std::uint64_t v) { w_.write_u64(v); }
  void write_i64(std::int64_t v) { w_.write_i64(v); }
  void write_f64(double v) { w_.write_f64(v); }
  void write_text(std::string_view v) { w_.write_text(v); }
  // ["$Uint8Array", standard padded Base64], encoded in place.
  void write_bytes(std::span<const std::uint8_t> bytes);
  // The same pair for bytes whose canonical Base64 text is at hand.
  void write_bytes_base64(std::string_view base64);
  void write_json(const nlohmann::json& v);
  void begin_seq(std::size_t count) { w_.begin_array(count); }
  void begin_map(std::size_t count) { w_.begin_map(count); }
  JsonCompatSerializeStruct begin_struct(std::size_t count) {
    w_.begin_map(count);
    return {*this, false};
  }
  // A map whose count is not known up front: 0xBF ... 0xFF.
  JsonCompatSerializeStruct begin_open_struct() {
    w_.begin_indefinite_map();
    return {*this, true};
  }

  // Any supported value, by its type (see the dispatch below).
  template <class T>
  void write(const T& value);

  // A value that cannot be written records its error; the first one wins and
  // the entry point discards the output.
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  friend class JsonCompatSerializeStruct;
  CborWriter w_;
  std::optional<std::string> error_;
};

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class V, class C, class A> struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};

template <class F, class R>
bool field_present(const F& f, const R& record) {
  if constexpr (is_optional<typename F::Member>::value)
    return !(f.flags & omit_if_absent) || (record.*(f.member)).has_value();
  else
    return true;
}
}  // namespace detail

// Built-in encodings, in the order they are tried:
//   a JsonCompatEncode specialisation; nlohmann::json; bool; integers; floating point;
//   text (std::string, string_view, const char*); byte buffers
//   (std::vector<uint8_t>, std::span<const uint8_t>); std::optional (null
//   when empty); std::monostate (the unit: null); maps with
//   text keys (definite, in the map's order); other vectors and spans
//   (arrays); tuples (arrays); Records; NamedEnums (their case name).
template <class T>
void JsonCompatSerializer::write(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (HasJsonCompatEncode<D>) {
    JsonCompatEncode<D>::write(*this, v);
  } else if constexpr (std::is_same_v<D, nlohmann::json>) {
    write_json(v);  // before the text test: json converts to anything
  } else if constexpr (std::is_same_v<D, bool>) {
    write_bool(v);
  } else if constexpr (std::is_integral_v<D> && std::is_unsigned_v<D>) {
    write_u64(v);
  } else if constexpr (std::is_integral_v<D>) {
    write_i64(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    write_f64(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    write_text(std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::vector<std::uint8_t>> || std::is_same_v<D, std::span<const std::uint8_t>>) {
    write_bytes(v);
  } else if constexpr (std::is_same_v<D, Base64Bytes>) {
    write_bytes_base64(v.text);
  } else if constexpr (detail::is_optional<D>::value) {
    if (v) write(*v);
    else write_null();
  } else if constexpr (std::is_same_v<D, std::monostate>) {
    write_null();
  } else if constexpr (detail::is_string_map<D>::value) {
    begin_map(v.size());
    for (const auto& [key, value] : v) {
      write_text(key);
      write(value);
    }
  } else if constexpr (detail::is_vector<D>::value || requires { std::span(v); }) {
    begin_seq(std::size(v));
    for (const auto& e : v) write(e);
  } else if constexpr (detail::is_tuple<D>::value) {
    begin_seq(std::tuple_size_v<D>);
    std::apply([&](const auto&... e) { (write(e), ...); }, v);
  } else if constexpr (Record<D>) {
    std::size_t count = 0;
    std::apply([&](const auto&... f) { ((count += detail::field_present(f, v)), ...); }, fields_of<D>());
    auto s = begin_struct(count);
    s.write_fields_of(v);
    s.end();
  } else if constexpr (NamedEnum<D>) {
    write_text(enum_name(v));
  } else {
    static_assert(sizeof(D) == 0, "no JSON-compatible encoding for this type");
  }
}

template <class T>
void JsonCompatSerializeStruct::write_field(std::string_view key, const T& value) {
  s_.write_text(key);
  s_.write(value);
}

template <Record R>
void JsonCompatSerializeStruct::write_fields_of(const R& record) {
  std::apply(
      [&](const auto&... f) {
        ((detail::field_present(f, record) ? write_field(f.name, record.*(f.member)) : void()), ...);
      },
      fields_of<R>());
}

inline void JsonCompatSerializeStruct::end() {
  if (open_ended_) s_.w_.write_break();
}

// One value into a new buffer. Fails only when a value reported an error of
// its own; the partial output is then discarded.
template <class T>
std::expected<std::vector<std::uint8_t>, util::Error> encode_json_compat_to_vec(const T& value) {
  std::vector<std::uint8_t> out;
  JsonCompatSerializer s(out);
  s.write(value);
  if (s.error()) return std::unexpected(util::Error(*s.error()));
  return out;
}

// A broadcast payload: the event value as the one element of an array.
// Action replies are the bare value (encode_json_compat_to_vec).
template <class T>
std::expected<std::vector<std::uint8_t>, util::Error> encode_broadcast(const T& event) {
  return encode_json_compat_to_vec(std::tuple<const T&>(event));
}

}  // namespace korvane::abi::codec
