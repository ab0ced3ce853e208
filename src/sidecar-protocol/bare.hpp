// BARE encoding as the sidecar protocol writes it. The rules live here once;
// records are plain aggregates described with KORVANE_RECORD and walked field
// by field, unions are std::variant (tag = alternative index), enums are
// described enums (value = declaration index).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <boost/pfr.hpp>

namespace korvane::protocol {

// A BARE `data` field (a list of u8 encodes the same way).
using Bytes = std::vector<std::uint8_t>;
using TextMap = std::unordered_map<std::string, std::string>;

}  // namespace korvane::protocol

// Declares the fields of a record (as listed in the struct) and its name.
// Use right after the struct, in the same namespace.
#define KORVANE_RECORD(Name, ...)                \
  BOOST_DESCRIBE_STRUCT(Name, (), (__VA_ARGS__)) \
  inline constexpr std::string_view korvane_record_name(const Name*) { return #Name; }

namespace korvane::protocol::bare {

// ---- type classes ---------------------------------------------------------

template <class T>
concept Record = std::is_class_v<T> && boost::describe::has_describe_members<T>::value &&
                 requires(const T* p) { korvane_record_name(p); };

template <class T>
concept Enum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <class T>
concept FixedInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <Record T>
constexpr std::size_t field_count() {
  constexpr std::size_t n = boost::mp11::mp_size<Members<T>>::value;
  static_assert(boost::pfr::tuple_size_v<T> == n, "KORVANE_RECORD must name every field of the record");
  return n;
}

template <Enum E>
constexpr std::size_t enum_count() {
  return boost::mp11::mp_size<boost::describe::describe_enumerators<E>>::value;
}

template <Record T>
constexpr std::string_view record_name() {
  return korvane_record_name(static_cast<const T*>(nullptr));
}

template <Enum E>
constexpr std::string_view enum_name(E e) {
  std::string_view name = "?";
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (d.value == e) name = d.name;
  });
  return name;
}

// Fewest bytes a value of T takes on the wire; lets a reader refuse a count
// that the remaining bytes cannot hold before it loops or allocates.
template <class T>
constexpr std::size_t min_size();

template <class T, std::size_t... I>
constexpr std::size_t min_fields_size(std::index_sequence<I...>) {
  return (std::size_t{0} + ... + min_size<boost::pfr::tuple_element_t<I, T>>());
}

template <class T>
constexpr std::size_t min_size() {
  if constexpr (FixedInt<T>) {
    return sizeof(T);
  } else if constexpr (Record<T>) {
    return min_fields_size<T>(std::make_index_sequence<field_count<T>()>{});
  } else {
    return 1;  // bool, text, data, optional, list, map, enum, union
  }
}

// ---- error texts ----------------------------------------------------------

inline constexpr std::string_view kEndOfInput = "unexpected end of input";
inline constexpr std::string_view kVarintTooLong = "uvarint is longer than 10 bytes";
inline constexpr std::string_view kVarintOverflow = "uvarint does not fit in 64 bits";
inline constexpr std::string_view kTagAboveU32 = "Enum identifiers larger than u32 are not supported";
// "invalid value: integer `7`, expected variant index 0 <= i < 5"
std::string invalid_variant_text(std::uint64_t tag, std::size_t count);

// ---- writing --------------------------------------------------------------

// Encoding runs twice over a value: once to size it (and check its texts),
// once to write it into a buffer of exactly that size.
struct Sizer {
  std::size_t size = 0;
  std::string error;  // first failure; empty while all is well
};

constexpr std::size_t uvarint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline std::uint8_t* put_uvarint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// Empty when `text` is valid UTF-8, else the fault.
std::string utf8_fault(std::string_view text);

template <class T>
void measure(Sizer& s, const T& v);

template <class T>
void measure(Sizer& s, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    s.size += 1;
  } else if constexpr (Enum<T>) {
    s.size += uvarint_size(static_cast<std::uint64_t>(v));
  } else if constexpr (FixedInt<T>) {
    s.size += sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (s.error.empty()) {
      if (auto fault = utf8_fault(v); !fault.empty()) s.error = "text is not valid UTF-8: " + fault;
    }
    s.size += uvarint_size(v.size()) + v.size();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    s.size += uvarint_size(v.size()) + v.size();
  } else if constexpr (IsOptional<T>::value) {
    s.size += 1;
    if (v) measure(s, *v);
  } else if constexpr (IsList<T>::value) {
    s.size += uvarint_size(v.size());
    for (const auto& e : v) measure(s, e);
  } else if constexpr (IsMap<T>::value) {
    s.size += uvarint_size(v.size());
    for (const auto& [k, x] : v) {
      measure(s, k);
      measure(s, x);
    }
  } else if constexpr (IsVariant<T>::value) {
    s.size += uvarint_size(v.index());
    std::visit([&](const auto& alt) { measure(s, alt); }, v);
  } else if constexpr (Record<T>) {
    static_cast<void>(field_count<T>());
    boost::pfr::for_each_field(v, [&](const auto& f) { measure(s, f); });
  } else {
    static_assert(sizeof(T) == 0, "type has no BARE encoding");
  }
}

// Where `put` writes: a raw pointer into a buffer sized beforehand, or the
// end of a vector that has reserved room (so nothing is zero-filled first).
struct PointerSink {
  std::uint8_t* p;
  void byte(std::uint8_t b) { *p++ = b; }
  void bytes(const void* src, std::size_t n) {
    if (n) std::memcpy(p, src, n);
    p += n;
  }
};

struct AppendSink {
  Bytes& out;
  void byte(std::uint8_t b) { out.push_back(b); }
  void bytes(const void* src, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(src);
    out.insert(out.end(), b, b + n);
  }
};

template <class Sink>
void put_uvarint_to(Sink& s, std::uint64_t v) {
  std::uint8_t buf[10];
  s.bytes(buf, static_cast<std::size_t>(put_uvarint(buf, v) - buf));
}

template <class Sink, FixedInt T>
void put_fixed_to(Sink& s, T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  s.bytes(&v, sizeof(T));
}

template <FixedInt T>
inline std::uint8_t* put_fixed(std::uint8_t* p, T v) {
  PointerSink s{p};
  put_fixed_to(s, v);
  return s.p;
}

template <class Sink, class T>
void put_to(Sink& s, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    s.byte(v ? 1 : 0);
  } else if constexpr (Enum<T>) {
    put_uvarint_to(s, static_cast<std::uint64_t>(v));
  } else if constexpr (FixedInt<T>) {
    put_fixed_to(s, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    put_uvarint_to(s, v.size());
    s.bytes(v.data(), v.size());
  } else if constexpr (IsOptional<T>::value) {
    s.byte(v ? 1 : 0);
    if (v) put_to(s, *v);
  } else if constexpr (IsList<T>::value) {
    put_uvarint_to(s, v.size());
    for (const auto& e : v) put_to(s, e);
  } else if constexpr (IsMap<T>::value) {
    put_uvarint_to(s, v.size());
    for (const auto& [k, x] : v) {
      put_to(s, k);
      put_to(s, x);
    }
  } else if constexpr (IsVariant<T>::value) {
    put_uvarint_to(s, v.index());
    std::visit([&](const auto& alt) { put_to(s, alt); }, v);
  } else if constexpr (Record<T>) {
    boost::pfr::for_each_field(v, [&](const auto& f) { put_to(s, f); });
  } else {
    static_assert(sizeof(T) == 0, "type has no BARE encoding");
  }
}

template <class T>
std::uint8_t* put(std::uint8_t* p, const T& v) {
  PointerSink s{p};
  put_to(s, v);
  return s.p;
}

// ---- reading --------------------------------------------------------------

// Reads in place from bytes already in memory. The first failure is kept in
// `error` and every later read fails at once.
struct Reader {
  const std::uint8_t* p = nullptr;
  const std::uint8_t* end = nullptr;
  std::string error;

  explicit Reader(std::span<const std::uint8_t> bytes) : p(bytes.data()), end(bytes.data() + bytes.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
  bool fail(std::string_view text) {
    if (error.empty()) error = text;
    return false;
  }
};

bool read_uvarint(Reader& r, std::uint64_t& out);
// A union or enum tag: a uvarint below `count`.
bool read_tag(Reader& r, std::size_t count, std::size_t& out);
bool read_text(Reader& r, std::string& out);
bool read_data(Reader& r, Bytes& out);

template <class T>
bool read(Reader& r, T& out);

// A count of elements each at least `min_bytes` long, which the rest of the
// input must be able to hold.
inline bool read_count(Reader& r, std::size_t min_bytes, std::size_t& out) {
  std::uint64_t n = 0;
  if (!read_uvarint(r, n)) return false;
  if (n > r.remaining() / min_bytes) return r.fail(kEndOfInput);
  out = static_cast<std::size_t>(n);
  return true;
}

template <class V, std::size_t I>
bool read_alternative(Reader& r, V& out) {
  return read(r, out.template emplace<I>());
}

template <class V, std::size_t... I>
bool read_variant(Reader& r, V& out, std::index_sequence<I...>) {
  std::size_t tag = 0;
  if (!read_tag(r, sizeof...(I), tag)) return false;
  using Fn = bool (*)(Reader&, V&);
  static constexpr Fn table[] = {&read_alternative<V, I>...};
  return table[tag](r, out);
}

template <class T>
bool read(Reader& r, T& out) {
  if (!r.error.empty()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (r.p == r.end) return r.fail(kEndOfInput);
    out = *r.p++ != 0;  // any non-zero byte is true
    return true;
  } else if constexpr (Enum<T>) {
    std::size_t tag = 0;
    if (!read_tag(r, enum_count<T>(), tag)) return false;
    out = static_cast<T>(tag);
    return true;
  } else if constexpr (FixedInt<T>) {
    if (r.remaining() < sizeof(T)) return r.fail(kEndOfInput);
    std::memcpy(&out, r.p, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) out = std::byteswap(out);
    r.p += sizeof(T);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(r, out);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return read_data(r, out);
  } else if constexpr (IsOptional<T>::value) {
    if (r.p == r.end) return r.fail(kEndOfInput);
    if (*r.p++ == 0) {  // any non-zero byte means present
      out.reset();
      return true;
    }
    return read(r, out.emplace());
  } else if constexpr (IsList<T>::value) {
    using E = typename T::value_type;
    static_assert(min_size<E>() > 0);
    std::size_t n = 0;
    if (!read_count(r, min_size<E>(), n)) return false;
    out.clear();
    for (std::size_t i = 0; i < n; ++i)  // grows per element: counts off the wire reserve nothing
      if (!read(r, out.emplace_back())) return false;
    return true;
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    std::size_t n = 0;
    if (!read_count(r, min_size<K>() + min_size<V>(), n)) return false;
    out.clear();
    for (std::size_t i = 0; i < n; ++i) {
      K k{};
      V v{};
      if (!read(r, k) || !read(r, v)) return false;
      out.insert_or_assign(std::move(k), std::move(v));  // a repeated key: the later pair wins
    }
    return true;
  } else if constexpr (IsVariant<T>::value) {
    return read_variant(r, out, std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (Record<T>) {
    static_cast<void>(field_count<T>());
    bool ok = true;
    boost::pfr::for_each_field(out, [&](auto& f) { ok = ok && read(r, f); });
    return ok;
  } else {
    static_assert(sizeof(T) == 0, "type has no BARE decoding");
  }
}

// ---- whole values ---------------------------------------------------------

// The BARE bytes of `v`, or the encoder's error text.
template <class T>
std::expected<Bytes, std::string> encode(const T& v) {
  Sizer s;
  measure(s, v);
  if (!s.error.empty()) return std::unexpected(std::move(s.error));
  Bytes out;
  out.reserve(s.size);
  AppendSink sink{out};
  put_to(sink, v);
  return out;
}

// One T from the start of `bytes`; bytes after it are ignored.
template <class T>
std::expected<T, std::string> decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  T v{};
  if (!read(r, v)) return std::unexpected(std::move(r.error));
  return v;
}

}  // namespace korvane::protocol::bare

namespace korvane::protocol {

// Field-wise equality for every record.
template <bare::Record T>
bool operator==(const T& a, const T& b) {
  return boost::pfr::eq_fields(a, b);
}

}  // namespace korvane::protocol
