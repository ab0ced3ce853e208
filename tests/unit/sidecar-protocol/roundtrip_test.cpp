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

// Long texts skip their ASCII in blocks: a bad sequence is named at its
// byte wherever it falls.
TEST(Utf8Fault, NamesTheByteWhereverItFalls) {
  const std::string ascii(150, 'a');
  EXPECT_EQ(bare::utf8_fault(ascii), "");
  for (std::size_t at = 0; at < ascii.size(); ++at) {
    std::string text = ascii;
    text[at] = '\xFF';
    EXPECT_EQ(bare::utf8_fault(text), "invalid utf-8 sequence of 1 bytes from index " + std::to_string(at));
    text[at] = '\xC3';  // a valid two-byte sequence when followed by 0xA9
    if (at + 1 < text.size()) {
      text[at + 1] = '\xA9';
      EXPECT_EQ(bare::utf8_fault(text), "") << at;
      if (at + 2 < text.size()) {  // past a good sequence, the ASCII after it is skipped alike
        text.back() = '\xFF';
        EXPECT_EQ(bare::utf8_fault(text), "invalid utf-8 sequence of 1 bytes from index 149") << at;
      }
    }
  }
}

}  // namespace
}  // namespace korvane::protocol
