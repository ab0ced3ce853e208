// Every variant of every union, filled with non-default values, survives
// encode then decode; and every record's field list matches its layout.
#include <gtest/gtest.h>

#include "support/round_trip.hpp"
#include "sidecar-protocol/debug.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::protocol {
namespace {

using testing::check_field_order;
using testing::expect_every_variant_round_trips;
using testing::fill;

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
