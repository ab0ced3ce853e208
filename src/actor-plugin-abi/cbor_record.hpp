// Records and enumerations declare their shape once; the JSON-compatible
// encoder and the argument decoder both walk these declarations.
//
//   struct ExecActionOptions {
//     std::map<std::string, std::string> env;
//     std::optional<std::string> cwd;
//     static constexpr std::string_view record_name = "ExecActionOptions";
//     static constexpr auto fields = std::tuple{
//         codec::field("env", &ExecActionOptions::env, codec::defaulted),
//         codec::field("cwd", &ExecActionOptions::cwd, codec::defaulted)};
//   };
//   enum class CronOverlap { allow, skip, queue };
//   constexpr auto enum_cases(std::type_identity<CronOverlap>) {
//     return std::array<std::string_view, 3>{"allow", "skip", "queue"};
//   }
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvane::abi::codec {

// Decoding: a field missing from the map form or from the end of the array
// form keeps the value its member was initialised with.
inline constexpr unsigned defaulted = 1;
// Encoding: an empty std::optional is left out of the map (key and value).
inline constexpr unsigned omit_if_absent = 2;

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  unsigned flags = 0;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}

namespace detail {
template <class T>
concept OwnFields = requires { std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value; };
template <class T>
concept GivenFields =
    requires { std::tuple_size<std::remove_cvref_t<decltype(record_fields(std::type_identity<T>{}))>>::value; };
}  // namespace detail

// A record: a type with a static tuple `fields` of Field declarations, in
// declaration order, or a type of a lower layer whose tuple the encoding
// layer gives as `record_fields(std::type_identity<T>)`, found by
// argument-dependent lookup. Decoding also wants `record_name` for its messages.
template <class T>
concept Record = detail::OwnFields<T> || detail::GivenFields<T>;

template <Record T>
constexpr auto fields_of() {
  if constexpr (detail::OwnFields<T>) return T::fields;
  else return record_fields(std::type_identity<T>{});
}

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<decltype(fields_of<T>())>;

// A data-less enumeration whose case names come from `enum_cases`, found by
// argument-dependent lookup, in declaration order (case i has value i).
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { enum_cases(std::type_identity<E>{}); };

// Calls fn(field, index) for each declared field, in order, while it
// returns true; says whether every call did.
template <Record T, class Fn>
constexpr bool for_each_field(Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    constexpr auto fields = fields_of<T>();
    return (fn(std::get<I>(fields), I) && ...);
  }(std::make_index_sequence<field_count<T>>{});
}

template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
  return enum_cases(std::type_identity<E>{})[static_cast<std::size_t>(e)];
}

}  // namespace korvane::abi::codec
