// Every variant of every union, filled with non-default values, survives
// encode then decode; and every record's field list matches its layout.
#include <gtest/gtest.h>

#include "sidecar-protocol/debug.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::protocol {
namespace {

// Sets every field to something other than its default, so that a field the
// encoder or decoder skipped or swapped shows up as a difference.
template <class T>
void fill(T& v, int seed);

template <class T>
void fill(T& v, int seed) {
  using namespace bare;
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
  using namespace bare;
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
    if (by_name != by_layout) faults.emplace_back(record_name<T>());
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
        auto bytes = bare::encode(value);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(bytes->front(), N) << debug_string(value);
        auto back = bare::decode<U>(*bytes);
        ASSERT_TRUE(back) << back.error() << " in " << debug_string(value);
        EXPECT_TRUE(*back == value) << debug_string(value) << "\n vs " << debug_string(*back);
        // Every strict prefix fails: nothing is read past the end.
        for (std::size_t cut = 0; cut < bytes->size(); ++cut)
          EXPECT_FALSE(bare::decode<U>(std::span(bytes->data(), cut))) << debug_string(value) << " cut " << cut;
      }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<U>>{});
}

TEST(RoundTrip, EveryRequestVariant) { expect_every_variant_round_trips<RequestPayload>(); }
TEST(RoundTrip, EveryResponseVariant) { expect_every_variant_round_trips<ResponsePayload>(); }
TEST(RoundTrip, EveryEventVariant) { expect_every_variant_round_trips<EventPayload>(); }
TEST(RoundTrip, EverySidecarRequestVariant) { expect_every_variant_round_trips<SidecarRequestPayload>(); }
TEST(RoundTrip, EverySidecarResponseVariant) { expect_every_variant_round_trips<SidecarResponsePayload>(); }

TEST(RoundTrip, EveryFrameKindThroughTheCodec) {
  const WireFrameCodec codec{1 << 20};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
      ProtocolFrame frame;
      auto& f = frame.template emplace<N>();
      fill(f, 3);
      f.schema = wire::protocol_schema();
      auto bytes = codec.encode(frame);
      ASSERT_TRUE(bytes) << bytes.error().message();
      auto back = codec.decode(*bytes);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == frame) << debug_string(frame);
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<ProtocolFrame>>{});
}

TEST(RoundTrip, FieldNamesFollowFieldOrder) {
  std::vector<std::string> faults;
  check_field_order<ProtocolFrame>(faults);
  check_field_order<ProtocolCodecError::Case>(faults);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace korvane::protocol
