// The reading rules of configuration records, written once: each record
// declares its fields (key, member, presence) and whether it rejects or skips
// unknown keys; words, lists, options, numbers and value unions follow here.
// A type T is readable when `decode(Reader&, Tag<T>)` is found for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_reader.hpp"

namespace korvane::json {

template <class T>
using Tag = std::type_identity<T>;

namespace detail {
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
}  // namespace detail

// ---- scalars ----

Result<std::string> decode(Reader& r, Tag<std::string>);
Result<bool> decode(Reader& r, Tag<bool>);
Result<std::uint16_t> decode(Reader& r, Tag<std::uint16_t>);
Result<std::uint32_t> decode(Reader& r, Tag<std::uint32_t>);
Result<std::uint64_t> decode(Reader& r, Tag<std::uint64_t>);
// Any value, as the system's JSON value type.
Result<nlohmann::json> decode(Reader& r, Tag<nlohmann::json>);

// An unsigned integer not above `max`; `name` is the expectation ("u16").
Result<std::uint64_t> decode_unsigned(Reader& r, std::uint64_t max, std::string_view name);

// ---- options and lists ----

// null is none; anything else is a T.
template <class T>
Result<std::optional<T>> decode(Reader& r, Tag<std::optional<T>>) {
  auto kind = r.peek();
  if (!kind) return detail::fail(std::move(kind.error()));
  if (*kind == Kind::Null) {
    if (auto s = r.null(); !s) return detail::fail(std::move(s.error()));
    return std::optional<T>{};
  }
  auto value = decode(r, Tag<T>{});
  if (!value) return detail::fail(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

template <class T>
Result<std::vector<T>> decode(Reader& r, Tag<std::vector<T>>) {
  auto kind = r.peek();
  if (!kind) return detail::fail(std::move(kind.error()));
  if (*kind != Kind::Array) return detail::fail(r.invalid_type("a sequence"));
  if (auto s = r.begin_array(); !s) return detail::fail(std::move(s.error()));
  std::vector<T> out;
  for (;;) {
    auto more = r.has_element();
    if (!more) return detail::fail(std::move(more.error()));
    if (!*more) break;
    auto item = decode(r, Tag<T>{});
    if (!item) return detail::fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  if (auto s = r.end_array(out.size()); !s) return detail::fail(std::move(s.error()));
  return out;
}

// ---- enumeration words ----

template <class E>
struct Word {
  std::string_view text;
  E value;
};

std::string expected_words(const std::string_view* texts, std::size_t count);
// The word of a text or of a one-member object whose value is null.
Result<std::string> decode_word_text(Reader& r, const std::string_view* texts, std::size_t count);

template <class E, std::size_t N>
Result<E> decode_word(Reader& r, const std::array<Word<E>, N>& words) {
  std::array<std::string_view, N> texts;
  for (std::size_t i = 0; i < N; ++i) texts[i] = words[i].text;
  auto text = decode_word_text(r, texts.data(), N);
  if (!text) return detail::fail(std::move(text.error()));
  for (const auto& w : words)
    if (w.text == *text) return w.value;
  return detail::fail(r.error("unknown variant"));  // decode_word_text already checked
}

// ---- records ----

enum class Presence {
  Optional,          // may be absent from the object and left off the array
  Required,          // "missing field" / "invalid length" when absent
  OptionalInObject,  // may be absent from the object, must be in the array
};
enum class UnknownKeys { Reject, Skip };

template <class T>
struct Field {
  std::string_view key;
  std::function<Status(Reader&, T&)> read;
  Presence presence = Presence::Optional;
};

template <class T>
struct Record {
  std::string_view name;  // "PackageJson": expectations read "struct PackageJson"
  UnknownKeys unknown;
  std::vector<Field<T>> fields;
};

namespace detail {
template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Owner = C;
  using Type = M;
};

template <auto Member>
Status read_member(Reader& r, typename MemberOf<decltype(Member)>::Owner& out) {
  auto value = decode(r, Tag<typename MemberOf<decltype(Member)>::Type>{});
  if (!value) return fail(std::move(value.error()));
  out.*Member = std::move(*value);
  return {};
}

template <auto Member, auto Decode>
Status read_member_with(Reader& r, typename MemberOf<decltype(Member)>::Owner& out) {
  auto value = Decode(r);
  if (!value) return fail(std::move(value.error()));
  out.*Member = std::move(*value);
  return {};
}

Error missing_field(Reader& r, std::string_view key);
Error duplicate_field(Reader& r, std::string_view key);
Error unknown_field(Reader& r, std::string_view key, const std::vector<std::string_view>& keys);
Error too_short(Reader& r, std::size_t given, std::string_view name, std::size_t fields);
}  // namespace detail

// A field read with decode() of the member's type.
template <auto Member>
Field<typename detail::MemberOf<decltype(Member)>::Owner> field(std::string_view key,
                                                                 Presence presence = Presence::Optional) {
  return {key, &detail::read_member<Member>, presence};
}

// A field read with its own decoder (`Result<M> decode(Reader&)`).
template <auto Member, auto Decode>
Field<typename detail::MemberOf<decltype(Member)>::Owner> field_with(std::string_view key,
                                                                      Presence presence = Presence::Optional) {
  return {key, &detail::read_member_with<Member, Decode>, presence};
}

// A record from an object (by key) or an array (in field order). Absent
// fields keep the values of a default-constructed T.
template <class T>
Result<T> decode_record(Reader& r, const Record<T>& record) {
  auto kind = r.peek();
  if (!kind) return detail::fail(std::move(kind.error()));
  T out{};
  const std::size_t n = record.fields.size();
  if (*kind == Kind::Object) {
    if (auto s = r.begin_object(); !s) return detail::fail(std::move(s.error()));
    std::vector<bool> seen(n, false);
    for (;;) {
      auto key = r.next_key();
      if (!key) return detail::fail(std::move(key.error()));
      if (!*key) break;
      std::size_t i = 0;
      while (i < n && record.fields[i].key != **key) ++i;
      if (i == n) {
        if (record.unknown == UnknownKeys::Reject) {
          std::vector<std::string_view> keys;
          for (const auto& f : record.fields) keys.push_back(f.key);
          return detail::fail(detail::unknown_field(r, **key, keys));
        }
        if (auto s = r.colon(); !s) return detail::fail(std::move(s.error()));
        if (auto s = r.skip(); !s) return detail::fail(std::move(s.error()));
        continue;
      }
      if (seen[i]) return detail::fail(detail::duplicate_field(r, **key));
      seen[i] = true;
      if (auto s = r.colon(); !s) return detail::fail(std::move(s.error()));
      if (auto s = record.fields[i].read(r, out); !s) return detail::fail(std::move(s.error()));
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && record.fields[i].presence == Presence::Required)
        return detail::fail(detail::missing_field(r, record.fields[i].key));
    if (auto s = r.end_object(); !s) return detail::fail(std::move(s.error()));
    return out;
  }
  if (*kind == Kind::Array) {
    if (auto s = r.begin_array(); !s) return detail::fail(std::move(s.error()));
    std::size_t read = 0;
    for (; read < n; ++read) {
      auto more = r.has_element();
      if (!more) return detail::fail(std::move(more.error()));
      if (!*more) break;
      if (auto s = record.fields[read].read(r, out); !s) return detail::fail(std::move(s.error()));
    }
    for (std::size_t i = read; i < n; ++i)
      if (record.fields[i].presence != Presence::Optional)
        return detail::fail(detail::too_short(r, read, record.name, n));
    if (auto s = r.end_array(read); !s) return detail::fail(std::move(s.error()));
    return out;
  }
  return detail::fail(r.invalid_type("struct " + std::string(record.name)));
}

// ---- unions of shapes ----

template <class T>
using Alternative = Result<T> (*)(Reader&);

// Buffers the value and tries each shape in order on the buffered tree; the
// reasons of the failed tries are not reported.
template <class T>
Result<T> decode_untagged(Reader& r, std::string_view name, std::initializer_list<Alternative<T>> shapes) {
  auto node = r.buffer();
  if (!node) return detail::fail(std::move(node.error()));
  for (auto shape : shapes) {
    NodeReader tree(*node);
    if (auto value = shape(tree)) return value;
  }
  return detail::fail(r.error("data did not match any variant of untagged enum " + std::string(name)));
}

// The text `word` and nothing else.
Status decode_exact_text(Reader& r, std::string_view word);

}  // namespace korvane::json
