// The decoded CBOR value tree: what the argument decoder, the HTTP request
// reader and the SQL row reader walk. Integers cover -2^64 .. 2^64-1, floats
// are widened to 64 bits, indefinite strings and containers are joined, and
// maps keep their pairs in input order (keys of any kind, repeats allowed).
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::abi::codec {

// An integer of CBOR's range: `negative` means the value -1 - `bits`.
struct CborInteger {
  bool negative = false;
  std::uint64_t bits = 0;

  static constexpr CborInteger from_u64(std::uint64_t v) { return {false, v}; }
  static constexpr CborInteger from_i64(std::int64_t v) {
    return v < 0 ? CborInteger{true, ~static_cast<std::uint64_t>(v)} : CborInteger{false, static_cast<std::uint64_t>(v)};
  }
  constexpr std::optional<std::uint64_t> as_u64() const {
    return negative ? std::nullopt : std::optional<std::uint64_t>(bits);
  }
  constexpr std::optional<std::int64_t> as_i64() const {
    if (bits > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    auto v = static_cast<std::int64_t>(bits);
    return negative ? -1 - v : v;
  }
  friend bool operator==(const CborInteger&, const CborInteger&) = default;
};

struct CborBytes {
  std::vector<std::uint8_t> data;
  friend bool operator==(const CborBytes&, const CborBytes&) = default;
};

class CborValue;
struct CborEntry;
// An array holding one array is written CborArray{CborValue(inner)}: with a
// bare CborArray{inner} some compilers copy `inner` instead.
using CborArray = std::vector<CborValue>;
using CborMap = std::vector<CborEntry>;

// A tag number and the one value it encloses (held on the heap; copies deep).
class CborTag {
 public:
  CborTag(std::uint64_t number, CborValue value);
  CborTag(const CborTag& other);
  CborTag(CborTag&&) noexcept = default;
  CborTag& operator=(const CborTag& other);
  CborTag& operator=(CborTag&&) noexcept = default;
  ~CborTag();

  std::uint64_t number() const { return number_; }
  const CborValue& value() const { return *value_; }
  CborValue& value() { return *value_; }
  friend bool operator==(const CborTag& a, const CborTag& b);

 private:
  std::uint64_t number_;
  std::unique_ptr<CborValue> value_;
};

class CborValue {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, floating, text, bytes, array, map, tag };

  // Constructors are defined below, once CborEntry is complete.
  CborValue() = default;
  CborValue(std::nullptr_t);
  template <std::same_as<bool> B>
  CborValue(B b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  CborValue(I i) : v_(std::is_signed_v<I> ? CborInteger::from_i64(static_cast<std::int64_t>(i))
                                          : CborInteger::from_u64(static_cast<std::uint64_t>(i))) {}
  CborValue(CborInteger i);
  CborValue(double d);
  CborValue(std::string s);
  CborValue(std::string_view s);
  CborValue(const char* s);
  CborValue(CborBytes b);
  CborValue(CborArray a);
  CborValue(CborMap m);
  CborValue(CborTag t);

  // Replaces the value in place (the reader builds trees this way).
  template <class T, class... A>
  T& emplace(A&&... a) {
    return v_.template emplace<T>(std::forward<A>(a)...);
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }

  // The held alternative, or nullptr when the value is of another kind.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const CborInteger* as_integer() const { return std::get_if<CborInteger>(&v_); }
  const double* as_float() const { return std::get_if<double>(&v_); }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  const CborBytes* as_bytes() const { return std::get_if<CborBytes>(&v_); }
  const CborArray* as_array() const { return std::get_if<CborArray>(&v_); }
  const CborMap* as_map() const { return std::get_if<CborMap>(&v_); }
  const CborTag* as_tag() const { return std::get_if<CborTag>(&v_); }
  CborArray* as_array() { return std::get_if<CborArray>(&v_); }
  CborMap* as_map() { return std::get_if<CborMap>(&v_); }
  CborTag* as_tag() { return std::get_if<CborTag>(&v_); }
  std::string* as_text() { return std::get_if<std::string>(&v_); }

  friend bool operator==(const CborValue&, const CborValue&) = default;

 private:
  // Alternative order matches Kind.
  std::variant<std::monostate, bool, CborInteger, double, std::string, CborBytes, CborArray, CborMap, CborTag> v_;
};

struct CborEntry {
  CborValue key;
  CborValue value;
  friend bool operator==(const CborEntry&, const CborEntry&) = default;
};

inline CborValue::CborValue(std::nullptr_t) {}
inline CborValue::CborValue(CborInteger i) : v_(i) {}
inline CborValue::CborValue(double d) : v_(d) {}
inline CborValue::CborValue(std::string s) : v_(std::move(s)) {}
inline CborValue::CborValue(std::string_view s) : v_(std::string(s)) {}
inline CborValue::CborValue(const char* s) : v_(std::string(s)) {}
inline CborValue::CborValue(CborBytes b) : v_(std::move(b)) {}
inline CborValue::CborValue(CborArray a) : v_(std::move(a)) {}
inline CborValue::CborValue(CborTag t) : v_(std::move(t)) {}
inline CborValue::CborValue(CborMap m) : v_(std::move(m)) {}

}  // namespace korvane::abi::codec
