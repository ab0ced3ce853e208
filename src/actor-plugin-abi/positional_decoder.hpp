// Typed readers over a decoded CBOR value, and the positional decoding of
// action arguments: an array mapped by position onto the action's tuple,
// every mismatch reported with a fixed text. An action declares its tuple
// once, as the template arguments:
//   auto args = codec::decode_positional<std::string, std::optional<ExecActionOptions>>(bytes);
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "actor-plugin-abi/cbor_reader.hpp"
#include "actor-plugin-abi/cbor_record.hpp"
#include "actor-plugin-abi/cbor_value.hpp"
#include "util/error.hpp"

namespace korvane::abi::codec {

// A reader's result: the value, or its message ("invalid type: ...").
template <class T>
using ReadResult = std::expected<T, std::string>;

// "invalid type: <what was found>, expected <expected>"
std::string invalid_type(const CborValue& found, std::string_view expected);
// The found part of that message: "integer `5`", "string \"x\"", "map", ...
std::string describe_found(const CborValue& v);

// "expected <expected>" for an integer outside U's range; invalid type for
// any other kind.
template <class U>
ReadResult<U> expect_unsigned(const CborValue& v, std::string_view expected) {
  const auto* i = v.as_integer();
  if (!i) return std::unexpected(invalid_type(v, expected));
  if (i->negative || i->bits > std::numeric_limits<U>::max()) return std::unexpected("expected " + std::string(expected));
  return static_cast<U>(i->bits);
}

ReadResult<std::uint16_t> read_u16(const CborValue& v);

// Customisation point for types that are neither built in, a Record nor a
// NamedEnum (unions that look at the value's shape, for example):
//   template <> struct ValueReader<WriteFileContent> {
//     static ReadResult<WriteFileContent> read(const ValueDeserializer& d);
//   };
template <class T>
struct ValueReader;

class ValueDeserializer;
template <class T>
concept HasValueReader = requires(const ValueDeserializer& d) {
  { ValueReader<T>::read(d) } -> std::same_as<ReadResult<T>>;
};

// A cursor over the elements of an array not yet read.
class ValueSeqAccess {
 public:
  explicit ValueSeqAccess(std::span<const CborValue> items) : items_(items) {}
  // The next element read as T, or none at the end.
  template <class T>
  ReadResult<std::optional<T>> next_element();
  std::size_t remaining() const { return items_.size() - pos_; }

 private:
  std::span<const CborValue> items_;
  std::size_t pos_ = 0;
};

// A cursor over the pairs of a map not yet read, with a slot for the value
// of the pair whose key was read last.
class ValueMapAccess {
 public:
  explicit ValueMapAccess(std::span<const CborEntry> entries) : entries_(entries) {}
  template <class K>
  ReadResult<std::optional<K>> next_key();
  // Fails with "value requested before key" when no key was read before it.
  template <class V>
  ReadResult<V> next_value();
  std::size_t remaining() const { return entries_.size() - pos_; }

 private:
  std::span<const CborEntry> entries_;
  std::size_t pos_ = 0;
  const CborValue* slot_ = nullptr;
};

// Reads typed values from one decoded value. It views the value, so a
// failed attempt leaves the tree intact for another; a taking reader instead
// moves texts out of a tree that no later attempt will read.
class ValueDeserializer {
 public:
  explicit ValueDeserializer(const CborValue& v) : v_(v) {}
  static ValueDeserializer taking(CborValue& v) { return ValueDeserializer(v, true); }
  const CborValue& value() const { return v_; }
  // A reader of a part of this value, taking when this one is.
  ValueDeserializer child(const CborValue& part) const { return ValueDeserializer(part, take_); }

  ReadResult<std::string> read_text() const;
  ReadResult<bool> read_bool() const;
  ReadResult<std::uint8_t> read_u8() const { return expect_unsigned<std::uint8_t>(v_, "a u8"); }
  ReadResult<std::uint16_t> read_u16() const { return expect_unsigned<std::uint16_t>(v_, "a u16"); }
  ReadResult<std::uint32_t> read_u32() const { return expect_unsigned<std::uint32_t>(v_, "a u32"); }
  ReadResult<std::uint64_t> read_u64() const { return expect_unsigned<std::uint64_t>(v_, "a u64"); }
  // The unit (no arguments): null only.
  ReadResult<std::monostate> read_unit() const;
  // Map of text to text; a repeated key keeps its later value.
  ReadResult<std::map<std::string, std::string>> read_map() const;
  // Any value but a tag, for readers that choose by the value's kind.
  ReadResult<std::reference_wrapper<const CborValue>> read_any() const;
  ReadResult<ValueSeqAccess> read_seq(std::string_view expected = "an array") const;
  ReadResult<ValueMapAccess> read_map_access(std::string_view expected = "a map") const;

  template <class T>
  ReadResult<std::optional<T>> read_option() const {
    if (v_.is_null()) return std::optional<T>();
    auto r = read<T>();
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  template <class T>
  ReadResult<std::vector<T>> read_list() const;
  template <Record T>
  ReadResult<T> read_record() const;
  template <NamedEnum E>
  ReadResult<E> read_enum() const;
  // The argument tuple: an array of exactly sizeof...(T) elements.
  template <class... T>
  ReadResult<std::tuple<T...>> read_tuple() const;

  // By type: ValueReader specialisations, std::string, bool, the unsigned
  // widths, std::optional, std::vector, std::map<std::string, std::string>,
  // std::monostate (unit), CborValue (any, copied), Records, NamedEnums.
  template <class T>
  ReadResult<T> read() const;

 private:
  ValueDeserializer(const CborValue& v, bool take) : v_(v), take_(take) {}
  // Texts of a taking reader are moved out (the tree is the caller's own).
  std::string text_of(const std::string& s) const {
    return take_ ? std::move(const_cast<std::string&>(s)) : s;
  }

  const CborValue& v_;
  bool take_ = false;
};

namespace detail {
template <class T> struct is_opt : std::false_type {};
template <class T> struct is_opt<std::optional<T>> : std::true_type { using type = T; };
template <class T> struct is_vec : std::false_type {};
template <class T> struct is_vec<std::vector<T>> : std::true_type { using type = T; };

// "unknown variant `x`, expected one of `a`, `b`, `c`"
std::string unknown_variant(std::string_view name, std::span<const std::string_view> cases);
std::string tuple_length_error(std::size_t expected, std::size_t got);
}  // namespace detail

template <class T>
ReadResult<T> ValueDeserializer::read() const {
  if constexpr (HasValueReader<T>) {
    return ValueReader<T>::read(*this);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text();
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return read_u8();
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return read_u16();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_u64();
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return read_unit();
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return read_map();
  } else if constexpr (std::is_same_v<T, CborValue>) {
    auto any = read_any();
    if (!any) return std::unexpected(std::move(any.error()));
    if (take_) return std::move(const_cast<CborValue&>(any->get()));
    return any->get();
  } else if constexpr (detail::is_opt<T>::value) {
    return read_option<typename detail::is_opt<T>::type>();
  } else if constexpr (detail::is_vec<T>::value) {
    return read_list<typename detail::is_vec<T>::type>();
  } else if constexpr (Record<T>) {
    return read_record<T>();
  } else if constexpr (NamedEnum<T>) {
    return read_enum<T>();
  } else {
    static_assert(sizeof(T) == 0, "no reader for this type");
  }
}

template <class T>
ReadResult<std::optional<T>> ValueSeqAccess::next_element() {
  if (pos_ == items_.size()) return std::optional<T>();
  auto r = ValueDeserializer(items_[pos_++]).read<T>();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

template <class K>
ReadResult<std::optional<K>> ValueMapAccess::next_key() {
  if (pos_ == entries_.size()) return std::optional<K>();
  const auto& e = entries_[pos_++];
  slot_ = &e.value;
  auto r = ValueDeserializer(e.key).read<K>();
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<K>(std::move(*r));
}

template <class V>
ReadResult<V> ValueMapAccess::next_value() {
  if (!slot_) return std::unexpected(std::string("value requested before key"));
  const CborValue* v = std::exchange(slot_, nullptr);
  return ValueDeserializer(*v).read<V>();
}

template <class T>
ReadResult<std::vector<T>> ValueDeserializer::read_list() const {
  const auto* a = v_.as_array();
  if (!a) return std::unexpected(invalid_type(v_, "an array"));
  std::vector<T> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto r = child(e).read<T>();
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <Record T>
ReadResult<T> ValueDeserializer::read_record() const {
  constexpr std::size_t n = field_count<T>;
  T out{};
  std::string error;
  // Reads one field's value into `out`; false (with `error` set) on failure.
  auto read_field = [&](const auto& f, const CborValue& v) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    auto r = child(v).read<M>();
    if (!r) {
      error = std::move(r.error());
      return false;
    }
    out.*(f.member) = std::move(*r);
    return true;
  };

  bool ok = true;
  if (const auto* m = v_.as_map()) {
    std::array<bool, n> seen{};
    for (const auto& [key, value] : *m) {
      const auto* name = key.as_text();
      if (!name) return std::unexpected(invalid_type(key, "a string"));
      // Keys that name no field are skipped with their values.
      for_each_field<T>([&](const auto& f, std::size_t i) {
        if (f.name != *name) return true;
        if (seen[i]) {
          error = "duplicate field `" + std::string(f.name) + "`";
          ok = false;
        } else {
          seen[i] = true;
          ok = read_field(f, value);
        }
        return false;
      });
      if (!ok) return std::unexpected(std::move(error));
    }
    for_each_field<T>([&](const auto& f, std::size_t i) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      if (seen[i] || detail::is_opt<M>::value || (f.flags & defaulted)) return true;
      error = "missing field `" + std::string(f.name) + "`";
      return ok = false;
    });
    if (!ok) return std::unexpected(std::move(error));
    return out;
  }
  if (const auto* a = v_.as_array()) {
    // Elements beyond the last field are ignored.
    for_each_field<T>([&](const auto& f, std::size_t i) {
      if (i < a->size()) return ok = read_field(f, (*a)[i]);
      if (f.flags & defaulted) return true;
      error = "invalid length " + std::to_string(i) + ", expected struct " + std::string(T::record_name) + " with " +
              std::to_string(n) + " elements";
      return ok = false;
    });
    if (!ok) return std::unexpected(std::move(error));
    return out;
  }
  return std::unexpected(invalid_type(v_, "a map or array"));
}

template <NamedEnum E>
ReadResult<E> ValueDeserializer::read_enum() const {
  static constexpr auto cases = enum_cases(std::type_identity<E>{});
  const std::string* name = v_.as_text();
  const CborValue* content = nullptr;
  if (!name) {
    const auto* m = v_.as_map();
    if (!m || m->size() != 1) return std::unexpected(invalid_type(v_, "an externally tagged enum"));
    name = (*m)[0].key.as_text();
    if (!name) return std::unexpected(invalid_type((*m)[0].key, "a string enum variant"));
    content = &(*m)[0].value;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i] != *name) continue;
    if (content && !content->is_null()) return std::unexpected(invalid_type(*content, "null"));
    return static_cast<E>(i);
  }
  return std::unexpected(detail::unknown_variant(*name, cases));
}

template <class... T>
ReadResult<std::tuple<T...>> ValueDeserializer::read_tuple() const {
  const auto* a = v_.as_array();
  if (!a) return std::unexpected(invalid_type(v_, "an array"));
  if (a->size() != sizeof...(T)) return std::unexpected(detail::tuple_length_error(sizeof...(T), a->size()));
  std::string error;
  // Each element goes straight into its slot; the first failure stops the rest.
  std::tuple<std::optional<T>...> slots;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      auto r = child((*a)[I]).read<T>();
      if (!r) {
        error = std::move(r.error());
        return false;
      }
      std::get<I>(slots).emplace(std::move(*r));
      return true;
    }() && ...);
  }(std::index_sequence_for<T...>{});
  if (!ok) return std::unexpected(std::move(error));
  return std::apply([](auto&... s) { return std::tuple<T...>(std::move(*s)...); }, slots);
}

namespace detail {
template <class... T>
std::expected<std::tuple<T...>, util::Error> decode_tuple(const ValueDeserializer& d) {
  ReadResult<std::tuple<T...>> r;
  if constexpr (sizeof...(T) == 0) {
    auto unit = d.read_unit();
    if (!unit) r = std::unexpected(std::move(unit.error()));
  } else {
    r = d.read_tuple<T...>();
  }
  if (!r) return std::unexpected(util::Error(std::move(r.error())).context("decode positional action args from cbor"));
  return std::move(*r);
}
}  // namespace detail

// A decoded value read as the argument tuple, without consuming it. Failures
// come under the context "decode positional action args from cbor".
template <class... T>
std::expected<std::tuple<T...>, util::Error> decode_value(const CborValue& v) {
  return detail::decode_tuple<T...>(ValueDeserializer(v));
}

namespace detail {
// The parsed argument value, or the reading error under its context. Empty
// bytes and a CBOR null both stand for an empty argument array.
std::expected<CborValue, util::Error> read_positional_value(std::span<const std::uint8_t> bytes);
// The context of a failed first attempt, given the value's shape.
const char* positional_context(const CborValue& v);
}  // namespace detail

namespace detail {
// Types the direct path can fill in place.
template <class T>
constexpr bool direct_readable = std::is_default_constructible_v<T> && std::is_move_assignable_v<T>;
template <class T>
constexpr bool direct_readable<std::optional<T>> = direct_readable<T>;
template <class T>
constexpr bool direct_readable<std::vector<T>> = direct_readable<T>;

// The head of a definite container with `depth` containers around it, held
// to the nesting limit the tree reader applies.
inline std::optional<std::uint64_t> direct_container(CborCursor& c, unsigned major, std::size_t depth) {
  if (depth >= CborReadLimits{}.max_depth) return std::nullopt;
  return c.head(major);
}

template <class T>
bool read_direct(CborCursor& c, std::size_t depth, T& out);

template <Record T>
bool read_direct_record(CborCursor& c, std::size_t depth, T& out) {
  auto major = c.peek_major();
  if (major != 4u && major != 5u) return false;
  auto count = direct_container(c, *major, depth);
  if (!count) return false;
  out = T{};
  auto read_field = [&](const auto& f) { return read_direct(c, depth + 1, out.*(f.member)); };
  if (*major == 4) {
    bool ok = for_each_field<T>([&](const auto& f, std::size_t i) {
      return i < *count ? read_field(f) : (f.flags & defaulted) != 0;
    });
    for (std::uint64_t i = field_count<T>; ok && i < *count; ++i) ok = c.item(depth + 1).has_value();
    return ok;
  }
  std::array<bool, field_count<T>> seen{};
  for (std::uint64_t k = 0; k < *count; ++k) {
    auto name = c.text();
    if (!name) return false;
    bool known = false, ok = true;
    for_each_field<T>([&](const auto& f, std::size_t i) {
      if (f.name != *name) return true;
      known = true;
      ok = !std::exchange(seen[i], true) && read_field(f);
      return false;
    });
    if (!ok || (!known && !c.item(depth + 1))) return false;
  }
  return for_each_field<T>([&](const auto& f, std::size_t i) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    return seen[i] || is_opt<M>::value || (f.flags & defaulted) != 0;
  });
}

// One value read from the bytes as ValueDeserializer::read<T> reads it from
// the tree, for the inputs where both succeed; false on any other (the value
// may then be partly written).
template <class T>
bool read_direct(CborCursor& c, std::size_t depth, T& out) {
  if constexpr (requires { ValueReader<T>::read_direct(c, out); }) {
    // Straight from the bytes: no tree copy of content in between.
    return ValueReader<T>::read_direct(c, out);
  } else if constexpr (HasValueReader<T>) {
    auto v = c.item(depth);
    if (!v) return false;
    auto r = ValueReader<T>::read(ValueDeserializer::taking(*v));
    if (!r) return false;
    out = std::move(*r);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto s = c.text();
    if (!s) return false;
    out.assign(s->data(), s->size());
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto b = c.boolean();
    if (!b) return false;
    out = *b;
    return true;
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                       std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    auto u = c.head(0);
    if (!u || *u > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(*u);
    return true;
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return c.null();
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    auto count = direct_container(c, 5, depth);
    if (!count) return false;
    out.clear();
    for (std::uint64_t k = 0; k < *count; ++k) {
      auto key = c.text();
      if (!key) return false;
      auto value = c.text();
      if (!value) return false;
      out.insert_or_assign(std::string(*key), std::string(*value));
    }
    return true;
  } else if constexpr (std::is_same_v<T, CborValue>) {
    auto v = c.item(depth);
    if (!v || v->as_tag()) return false;
    out = std::move(*v);
    return true;
  } else if constexpr (is_opt<T>::value) {
    if (c.null()) {
      out.reset();
      return true;
    }
    return read_direct(c, depth, out.emplace());
  } else if constexpr (is_vec<T>::value) {
    auto count = direct_container(c, 4, depth);
    if (!count) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, c.remaining())));
    for (std::uint64_t k = 0; k < *count; ++k)
      if (!read_direct(c, depth + 1, out.emplace_back())) return false;
    return true;
  } else if constexpr (Record<T>) {
    return read_direct_record(c, depth, out);
  } else if constexpr (NamedEnum<T>) {
    static constexpr auto cases = enum_cases(std::type_identity<T>{});
    bool wrapped = c.peek_major() == 5u;
    if (wrapped && direct_container(c, 5, depth) != 1u) return false;
    auto name = c.text();
    if (!name || (wrapped && !c.null())) return false;
    for (std::size_t i = 0; i < cases.size(); ++i)
      if (cases[i] == *name) {
        out = static_cast<T>(i);
        return true;
      }
    return false;
  } else {
    static_assert(sizeof(T) == 0, "no reader for this type");
  }
}

// The common shape read straight from the bytes, with no tree: a definite
// array of exactly the tuple's length whose elements all read at the first
// attempt. False for anything else, which the tree path then decides and
// explains.
template <class... T>
bool decode_direct(std::span<const std::uint8_t> bytes, std::tuple<T...>& out) {
  CborCursor c(bytes);
  if (c.head(4) != sizeof...(T)) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (read_direct(c, 1, std::get<I>(out)) && ...);
  }(std::index_sequence_for<T...>{});
}

// Every input through the value tree: a first attempt on the value itself,
// then, for an array of zero or one elements, a second attempt on null or on
// the lone element. The error reported is the first attempt's.
template <class... T>
std::expected<std::tuple<T...>, util::Error> decode_tree(std::span<const std::uint8_t> bytes) {
  auto v = read_positional_value(bytes);
  if (!v) return std::unexpected(std::move(v.error()));
  const auto* a = v->as_array();
  if (!a || a->size() > 1) {
    // No second attempt will follow: the first may take texts out of the tree.
    auto only = decode_tuple<T...>(ValueDeserializer::taking(*v));
    if (only) return only;
    return std::unexpected(std::move(only.error()).context(positional_context(*v)));
  }
  auto first = decode_value<T...>(*v);
  if (first) return first;
  auto second = a->empty() ? decode_value<T...>(CborValue()) : decode_value<T...>((*a)[0]);
  if (second) return second;
  return std::unexpected(std::move(first.error()).context(positional_context(*v)));
}
}  // namespace detail

// The action's argument bytes as its tuple. The common shape is read
// straight from the bytes; every other input, and every failure, goes
// through the value tree, which alone words the errors.
template <class... T>
std::expected<std::tuple<T...>, util::Error> decode_positional(std::span<const std::uint8_t> bytes) {
  if constexpr (sizeof...(T) > 0 && (detail::direct_readable<T> && ...)) {
    std::expected<std::tuple<T...>, util::Error> out;
    if (detail::decode_direct(bytes, *out)) return out;
  }
  return detail::decode_tree<T...>(bytes);
}

}  // namespace korvane::abi::codec
