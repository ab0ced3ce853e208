/*
 * Checks WireFrameCodec at the byte level: frames go through encode, encode_into and decode, and
 * the outcome is compared with exact bytes, error values or error texts. A frame is a four-byte
 * length prefix followed by a body that starts with a frame tag and the schema record. Bodies that
 * the encoder would not produce are put together by hand from kSchema and hex text, then handed to
 * decode through with_prefix. The tests cover the prefix, the size limit, the declared length, and
 * then the tag, schema, id and text inside the body.
 */
#include "sidecar-protocol/wire_frame_codec.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace korvane::protocol {
namespace {

using testing::cat;
using testing::hex;

// The schema record as it leads every frame body: "korvane-native-sidecar", 7.
const Bytes kSchema = cat({hex("16"), testing::bytes_of("korvane-native-sidecar"), hex("07 00")});

// The prefix is big-endian, while the integers inside a body are little-endian. It counts the body
// alone: a 40-byte body gets 00 00 00 28. A body must stay under 4 GiB, since the cast keeps 32
// bits.
Bytes with_prefix(const Bytes& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  return cat({Bytes{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)}, body});
}

RequestFrame request(std::int64_t id, RequestPayload payload = GetProcessSnapshot{}) {
  return RequestFrame{wire::protocol_schema(), id, connection_scope("c"), std::move(payload)};
}

// One MiB is far above the frames built here, so the size limit does not hide the failure a test
// is after. Tests of the limit itself build their own codec.
const WireFrameCodec kCodec{1 << 20};

TEST(WireFrameCodec, DecodeOfFewerThanFourBytesIsTruncated) {
  for (std::size_t n = 0; n < 4; ++n) {
    Bytes bytes(n, 0xFF);
    auto r = kCodec.decode(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProtocolCodecError{codec_error::TruncatedFrame{n}});
    EXPECT_EQ(r.error().message(), "protocol frame is truncated: only " + std::to_string(n) + " bytes provided");
  }
}

TEST(WireFrameCodec, SizeCheckComesBeforeLengthCheck) {
  WireFrameCodec codec{16};
  // 0x11 declares 17 bytes but only 2 follow, so both checks would fail; the limit of 16 is the
  // one reported.
  auto r = codec.decode(hex("00 00 00 11  00 00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ProtocolCodecError{codec_error::FrameTooLarge{17, 16}}));
  EXPECT_EQ(r.error().message(), "protocol frame is 17 bytes, limit is 16");
}

TEST(WireFrameCodec, LengthPrefixMustMatchTheBytesGiven) {
  // One byte short and one byte long of the declared 10: bytes left over after the frame are
  // refused just like missing ones.
  for (std::size_t actual : {9u, 11u}) {
    Bytes bytes = cat({hex("00 00 00 0a"), Bytes(actual, 0)});
    auto r = kCodec.decode(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ProtocolCodecError{codec_error::LengthPrefixMismatch{10, actual}}));
    EXPECT_EQ(r.error().message(),
              "protocol frame length prefix mismatch: declared 10 bytes, got " + std::to_string(actual));
  }
}

TEST(WireFrameCodec, TrailingBodyBytesAreIgnored) {
  // Response, id 1, connection "c", ZombieTimerCountResponse 5, then junk.
  Bytes body = cat({hex("01"), kSchema, hex("01 00 00 00 00 00 00 00  00 01 63  16  05 00 00 00 00 00 00 00"),
                    hex("de ad be ef")});
  // with_prefix counts the junk as part of the body, so the declared length matches and the
  // leftover bytes are only met after the payload has been read.
  auto r = kCodec.decode(with_prefix(body));
  ASSERT_TRUE(r) << r.error().message();
  const auto& f = std::get<ResponseFrame>(*r);
  EXPECT_EQ(std::get<ZombieTimerCountResponse>(f.payload).count, 5u);
}

TEST(WireFrameCodec, EncodeAcceptsABodyOfExactlyTheLimit) {
  ProtocolFrame frame = request(1, LinkPackage{"x"});
  auto unlimited = WireFrameCodec{1 << 20}.encode(frame);
  ASSERT_TRUE(unlimited);
  // The limit covers the body without its prefix. Here that is 1 tag byte, 25 of schema, 8 of id,
  // 3 of scope and 3 of payload, 40 in all, so a limit of 40 passes and 39 is refused.
  const std::size_t body = unlimited->size() - 4;
  auto exact = WireFrameCodec{body}.encode(frame);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, *unlimited);
  auto over = WireFrameCodec{body - 1}.encode(frame);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (ProtocolCodecError{codec_error::FrameTooLarge{body, body - 1}}));
  // The decoder's bound is the same: a prefix of exactly the limit is read.
  EXPECT_TRUE(WireFrameCodec{body}.decode(*unlimited));
  EXPECT_FALSE(WireFrameCodec{body - 1}.decode(*unlimited));
}

TEST(WireFrameCodec, EncodeIntoAReusedBufferKeepsNothingOfItsLastFrame) {
  Bytes buffer;
  ASSERT_TRUE(kCodec.encode_into(request(1, LinkPackage{std::string(5000, 'x')}), buffer));
  // Room left by the 5000-character frame; the small frame must reuse it, and an equal capacity
  // below shows the buffer was neither shrunk nor grown.
  const std::size_t room = buffer.capacity();
  ProtocolFrame small = request(2, LinkPackage{"y"});
  ASSERT_TRUE(kCodec.encode_into(small, buffer));
  EXPECT_EQ(buffer, *kCodec.encode(small));
  EXPECT_EQ(buffer.capacity(), room);
  // A refused frame leaves no bytes that could be sent by mistake.
  auto bad = kCodec.encode_into(request(3, LinkPackage{"a\xff"}), buffer);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<codec_error::SerializeFailure>());
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(WireFrameCodec{8}.encode_into(small, buffer));
  EXPECT_TRUE(buffer.empty());
}

TEST(WireFrameCodec, BodiesThatTheU32PrefixCannotHoldAreTooLarge) {
  // Calling the length check directly avoids allocating a 4 GiB body. The limit of 2^33 is above
  // what a u32 holds, so 2^32 - 1 passes, and 2^32 is refused with 4294967295 reported as the
  // maximum in place of the configured limit.
  const std::size_t big = std::size_t{1} << 33;
  EXPECT_TRUE(wire::check_body_length(4294967295u, big));
  auto r = wire::check_body_length(std::size_t{1} << 32, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (ProtocolCodecError{codec_error::FrameTooLarge{std::size_t{1} << 32, 4294967295u}}));
  // The configured limit is reported when it is the one exceeded.
  EXPECT_EQ(wire::check_body_length(11, 10).error(), (ProtocolCodecError{codec_error::FrameTooLarge{11, 10}}));
}

TEST(WireFrameCodec, RequestIdZeroIsRefusedEventsHaveNone) {
  for (ProtocolFrame frame : {ProtocolFrame{request(0)},
                              ProtocolFrame{ResponseFrame{wire::protocol_schema(), 0, connection_scope("c"),
                                                          VmCreatedResponse{"v"}}},
                              ProtocolFrame{SidecarRequestFrame{wire::protocol_schema(), 0, connection_scope("c"),
                                                                ExtEnvelope{"n", {}}}},
                              ProtocolFrame{SidecarResponseFrame{wire::protocol_schema(), 0, connection_scope("c"),
                                                                 ExtEnvelope{"n", {}}}}}) {
    auto r = kCodec.encode(frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProtocolCodecError{codec_error::InvalidRequestId{}});
    EXPECT_EQ(r.error().message(), "protocol request identifiers must be non-zero");
  }
  EventFrame event{wire::protocol_schema(), connection_scope("c"), VmLifecycleEvent{VmLifecycleState::Ready}};
  EXPECT_TRUE(kCodec.encode(event));
  // The same check on the way in: a response with id 0.
  Bytes body = cat({hex("01"), kSchema, hex("00 00 00 00 00 00 00 00  00 01 63  02 01 76")});
  EXPECT_EQ(kCodec.decode(with_prefix(body)).error(), ProtocolCodecError{codec_error::InvalidRequestId{}});
}

TEST(WireFrameCodec, SchemaMustBeNameAndVersionSeven) {
  struct Case {
    std::string name;
    std::uint16_t version;
  };
  // A version one too low, a name differing only in the case of its last letter, and an empty
  // name: the match is exact on both parts.
  for (const auto& c : {Case{"korvane-native-sidecar", 6}, Case{"korvane-native-sidecaR", 7}, Case{"", 7}}) {
    RequestFrame frame = request(1);
    frame.schema = {c.name, c.version};
    const std::string text = "unsupported protocol schema " + c.name + "@" + std::to_string(c.version) +
                             "; expected korvane-native-sidecar@7";
    auto encoded = kCodec.encode(frame);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), (ProtocolCodecError{codec_error::UnsupportedSchema{c.name, c.version}}));
    EXPECT_EQ(encoded.error().message(), text);
    // Built by hand, since the encoder refuses it.
    Bytes body = cat({hex("00"), Bytes{std::uint8_t(c.name.size())}, testing::bytes_of(c.name),
                      Bytes{std::uint8_t(c.version), 0}, hex("01 00 00 00 00 00 00 00  00 01 63  12")});
    auto decoded = kCodec.decode(with_prefix(body));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), text);
  }
}

// The codec lets a negative id and empty scope fields through in both directions. Code that relies
// on the sign of an id or on non-empty names must check them itself; ProtocolCodecError has
// InvalidRequestDirection and EmptyOwnershipField cases for such failures.
TEST(WireFrameCodec, NeitherIdSignNorScopeContentsAreChecked) {
  for (const ProtocolFrame& frame :
       {ProtocolFrame{ResponseFrame{wire::protocol_schema(), -3, connection_scope("c"), VmCreatedResponse{"v"}}},
        ProtocolFrame{RequestFrame{wire::protocol_schema(), 5, vm_scope("", "", ""), GetProcessSnapshot{}}},
        ProtocolFrame{EventFrame{wire::protocol_schema(), session_scope("", ""), NamedEvent{}}}}) {
    auto bytes = kCodec.encode(frame);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto back = kCodec.decode(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == frame);
  }
}

TEST(WireFrameCodec, UnknownFrameTagFailsToDeserialize) {
  // Five frame kinds use tags 0 to 4, so 5 is the first unknown one. The valid schema after it
  // plays no part, because the tag is read first.
  Bytes body = cat({hex("05"), kSchema});
  auto r = kCodec.decode(with_prefix(body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "protocol frame deserialization failed: invalid value: integer `5`, expected variant index 0 <= i < 5");
  // An empty body (prefix 0) fails the same way, at the end of input.
  EXPECT_EQ(kCodec.decode(hex("00 00 00 00")).error().message(),
            "protocol frame deserialization failed: unexpected end of input");
}

TEST(WireFrameCodec, InvalidUtf8TextIsRefusedBothWays) {
  // The index counts within the text itself, not the frame: the letter is at 0 and 0xFF at 1, and
  // the decoder below names the same index although the text lies deep in the body.
  RequestFrame frame = request(1, LinkPackage{"a\xff"});
  auto r = kCodec.encode(frame);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<codec_error::SerializeFailure>());
  EXPECT_EQ(r.error().message(),
            "protocol frame serialization failed: text is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
            "index 1");
  Bytes body = cat({hex("00"), kSchema, hex("01 00 00 00 00 00 00 00  00 01 63  1f 02 61 ff")});
  EXPECT_EQ(kCodec.decode(with_prefix(body)).error().message(),
            "protocol frame deserialization failed: invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(ProtocolCodecError, DisplayTexts) {
  using namespace codec_error;
  // Errors are built by hand here, so the wording is pinned even for cases the tests above do not
  // get from the codec, such as EmptyAuthToken. Host ids must be positive and Sidecar ids
  // negative, hence -4 and 4 as the failing values.
  const std::pair<ProtocolCodecError, std::string> cases[] = {
      {{TruncatedFrame{2}}, "protocol frame is truncated: only 2 bytes provided"},
      {{LengthPrefixMismatch{10, 9}}, "protocol frame length prefix mismatch: declared 10 bytes, got 9"},
      {{FrameTooLarge{20, 10}}, "protocol frame is 20 bytes, limit is 10"},
      {{UnsupportedSchema{"x", 6}}, "unsupported protocol schema x@6; expected korvane-native-sidecar@7"},
      {{InvalidRequestId{}}, "protocol request identifiers must be non-zero"},
      {{InvalidRequestDirection{-4, RequestDirection::Host}}, "protocol request id -4 must be positive"},
      {{InvalidRequestDirection{4, RequestDirection::Sidecar}}, "protocol request id 4 must be negative"},
      {{EmptyOwnershipField{"vm_id"}}, "protocol ownership field `vm_id` cannot be empty"},
      {{EmptyAuthToken{}}, "authenticate requests require a non-empty auth token"},
      {{InvalidOwnershipScope{OwnershipRequirement::SessionOrVm, OwnershipRequirement::Connection}},
       "protocol frame requires session-or-vm ownership but carried connection"},
      {{InvalidOwnershipScope{OwnershipRequirement::Vm, OwnershipRequirement::Any}},
       "protocol frame requires vm ownership but carried any"},
      {{SerializeFailure{"boom"}}, "protocol frame serialization failed: boom"},
      {{DeserializeFailure{"boom"}}, "protocol frame deserialization failed: boom"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // The debug form names the case, then repeats the name with its fields in braces; a case without
  // fields is the bare name.
  EXPECT_EQ((ProtocolCodecError{FrameTooLarge{20, 10}}).debug(), "FrameTooLarge(FrameTooLarge { size: 20, max: 10 })");
  EXPECT_EQ((ProtocolCodecError{InvalidRequestId{}}).debug(), "InvalidRequestId");
  EXPECT_EQ((ProtocolCodecError{InvalidOwnershipScope{OwnershipRequirement::SessionOrVm, OwnershipRequirement::Vm}})
                .debug(),
            "InvalidOwnershipScope(InvalidOwnershipScope { required: SessionOrVm, actual: Vm })");
}

}  // namespace
}  // namespace korvane::protocol
