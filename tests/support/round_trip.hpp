// Test helpers: fill a protocol value with non-default data, and check that
// every variant of a union survives encode then decode.
#pragma once

#include <gtest/gtest.h>

#include "sidecar-protocol/debug.hpp"

namespace korvane::testing {

using protocol::Bytes;
using protocol::debug_string;

// Sets every field to something other than its default, so that a field the
// encoder or decoder skipped or swapped shows up as a difference.
template <class T>
void fill(T& v, int seed);

template <class T>
void fill(T& v, int seed) {
  using namespace protocol::bare;
  if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (Enum<T>) {
    v = static_cast<T>(enum_count<T>() - 1);
  } else if constexpr (FixedInt<T>) {
    v = static_cast<T>(seed * 37 + 200);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = "t" + std::to_string(seed) + "\xc3\xa9";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    v = {0, static_cast<std::uint8_t>(seed), 255};
  } else if constexpr (IsOptional<T>::value) {
    fill(v.emplace(), seed);
  } else if constexpr (IsList<T>::value) {
    fill(v.emplace_back(), seed);
    fill(v.emplace_back(), seed + 1);
  } else if constexpr (IsMap<T>::value) {
    typename T::key_type k{};
    fill(k, seed);
    fill(v[k], seed + 1);
  } else if constexpr (IsVariant<T>::value) {
    fill(v.template emplace<std::variant_size_v<T> - 1>(), seed);
  } else if constexpr (Record<T>) {
    int i = seed;
    boost::pfr::for_each_field(v, [&](auto& f) { fill(f, ++i); });
  }
}

// The field names (used by the debug rendering) must be listed in the
// order of the fields themselves (used by the wire).
template <class T>
void check_field_order(std::vector<std::string>& faults);

template <class T>
void check_field_order(std::vector<std::string>& faults) {
  using namespace protocol::bare;
  if constexpr (IsOptional<T>::value || IsList<T>::value) {
    check_field_order<typename T::value_type>(faults);
  } else if constexpr (IsMap<T>::value) {
    check_field_order<typename T::mapped_type>(faults);
  } else if constexpr (IsVariant<T>::value) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (check_field_order<std::variant_alternative_t<I, T>>(faults), ...);
    }(std::make_index_sequence<std::variant_size_v<T>>{});
  } else if constexpr (Record<T>) {
    T v{};
    std::vector<const void*> by_name, by_layout;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { by_name.push_back(&(v.*d.pointer)); });
    boost::pfr::for_each_field(v, [&](auto& f) {
      by_layout.push_back(&f);
      check_field_order<std::remove_cvref_t<decltype(f)>>(faults);
    });
    if (by_name != by_layout) faults.emplace_back(protocol::bare::record_name<T>());
  }
}

template <class U>
void expect_every_variant_round_trips() {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
      for (bool filled : {false, true}) {
        U value;
        auto& alt = value.template emplace<N>();
        if (filled) fill(alt, static_cast<int>(N));
        auto bytes = protocol::bare::encode(value);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(bytes->front(), N) << debug_string(value);
        auto back = protocol::bare::decode<U>(*bytes);
        ASSERT_TRUE(back) << back.error() << " in " << debug_string(value);
        EXPECT_TRUE(*back == value) << debug_string(value) << "\n vs " << debug_string(*back);
        // Every strict prefix fails: nothing is read past the end.
        for (std::size_t cut = 0; cut < bytes->size(); ++cut)
          EXPECT_FALSE(protocol::bare::decode<U>(std::span(bytes->data(), cut))) << debug_string(value) << " cut " << cut;
      }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<U>>{});
}

}  // namespace korvane::testing
