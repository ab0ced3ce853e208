/*
 * Pins the wire form of the ACP messages against bytes written out by hand, then checks decoding
 * errors, tolerated input and the envelope. The hand-written bytes catch a change made to encoder
 * and decoder alike, which a round trip alone would pass. The round trips at the end cover the
 * variants that have no bytes written here.
 */
#include "acp-protocol/acp_messages.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "support/round_trip.hpp"

namespace korvane::acp {
namespace {

using testing::hex;

// Checks both directions: the message must encode to exactly these bytes, and they must decode to
// an equal message. A failed ASSERT leaves only this helper, so the calls after it in the test
// still run.
template <class U>
void expect_bytes(const U& message, std::string_view expected) {
  auto bytes = serialize(message);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, hex(expected)) << debug_string(message);
  auto back = deserialize<U>(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == message) << debug_string(*back);
}

TEST(AcpMessages, LayoutsAsWrittenOut) {
  // The first byte is the variant's index, here 2. A string is its length and then its bytes: 02
  // 61 62 is "ab".
  expect_bytes(AcpRequest{AcpGetSessionStateRequest{"ab"}}, "02 02 61 62");
  // An absent optional is the single byte 00; in the next message a present one is 01 followed by
  // its value, 02 7b 7d for "{}".
  expect_bytes(AcpRequest{AcpSessionRequest{"s", "m", std::nullopt}}, "01 01 73 01 6d 00");
  expect_bytes(AcpRequest{AcpSessionRequest{"s", "m", "{}"}}, "01 01 73 01 6d 01 02 7b 7d");
  expect_bytes(AcpRequest{AcpCloseSessionRequest{"s"}}, "03 01 73");
  // Fields not named here keep their defaults, and their bytes are part of the expected text as
  // well.
  expect_bytes(AcpRequest{AcpCreateSessionRequest{.agent_type = "a",
                                                  .cwd = "/workspace",
                                                  .client_capabilities = "{}",
                                                  .mcp_servers = "[]",
                                                  .skip_os_instructions = true}},
               "00 01 61 00 0a 2f 77 6f 72 6b 73 70 61 63 65 00 00 01 00 00 00 02 7b 7d 02 5b 5d 01 00");
  expect_bytes(AcpCallbackResponse{AcpHostRequestReply{std::nullopt}}, "01 00");
  expect_bytes(AcpCallbackResponse{AcpPermissionReply{"p", "ok"}}, "00 01 70 02 6f 6b");
  // pid absent, closed, exit code absent: the closed flag sits between the two zero bytes.
  expect_bytes(AcpResponse{AcpSessionStateResponse{.session_id = "s", .agent_type = "a", .process_id = "p",
                                                   .closed = true}},
               "02 01 73 01 61 01 70 00 01 00 00 00 00 00");
  // The exit code is present (01) and -1 fills four bytes with ff. The closing 2 and 3 take four
  // bytes each, lowest byte first.
  expect_bytes(AcpEvent{AcpAgentExitedEvent{"s", "a", "p", -1, "never", 2, 3}},
               "02 01 73 01 61 01 70 01 ff ff ff ff 05 6e 65 76 65 72 02 00 00 00 03 00 00 00");
  expect_bytes(AcpCallback{AcpHostRequestCallback{"s", "{}"}}, "01 01 73 02 7b 7d");
}

TEST(AcpMessages, DecodeFailures) {
  // Uses the tag as the variant count too, so it fits only the first index past the last variant:
  // 8 fails for AcpResponse because its indexes run from 0 to 7.
  auto invalid = [](int tag) {
    return "invalid value: integer `" + std::to_string(tag) + "`, expected variant index 0 <= i < " +
           std::to_string(tag);
  };
  EXPECT_EQ(deserialize<AcpResponse>(hex("08")).error(), invalid(8));
  EXPECT_EQ(deserialize<AcpEvent>(hex("03")).error(), invalid(3));
  EXPECT_EQ(deserialize<AcpCallback>(hex("02")).error(), invalid(2));
  EXPECT_EQ(deserialize<AcpRequest>(hex("07")).error(), invalid(7));
  // Each byte carries seven bits, lowest first, so 0x10 in the fifth is 16 << 28 = 2^32, one more
  // than a u32 can hold.
  EXPECT_EQ(deserialize<AcpResponse>(hex("80 80 80 80 10")).error(),
            "Enum identifiers larger than u32 are not supported");
  // The input stops right after the one-byte string "s", where variant 1 still expects more.
  EXPECT_EQ(deserialize<AcpResponse>(hex("01 01 73")).error(), "unexpected end of input");
}

TEST(AcpMessages, ReadsAreLenientWhereTheRulesSay) {
  // closed byte 9 is true; trailing bytes after the union are ignored.
  auto r = deserialize<AcpResponse>(hex("02 01 73 01 61 01 70 00 09 00 00 00 00 00  ff ff"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(std::get<AcpSessionStateResponse>(*r).closed);
}

TEST(AcpMessages, EnvelopesCarryTheAcpNamespace) {
  auto env = to_envelope(AcpRequest{AcpCloseSessionRequest{"s"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->namespace_, "dev.korvane.acp.ext.v1");
  // The payload is the plain encoding of the request, with nothing added around it.
  EXPECT_EQ(env->payload, hex("03 01 73"));
  EXPECT_TRUE(is_acp(*env));
  EXPECT_FALSE(is_acp(protocol::ExtEnvelope{"other", {}}));
}

TEST(AcpMessages, EveryVariantRoundTrips) {
  testing::expect_every_variant_round_trips<AcpRequest>();
  testing::expect_every_variant_round_trips<AcpResponse>();
  testing::expect_every_variant_round_trips<AcpEvent>();
  testing::expect_every_variant_round_trips<AcpCallback>();
  testing::expect_every_variant_round_trips<AcpCallbackResponse>();
  // A round trip cannot see field names listed in the wrong order, because the wire follows the
  // fields themselves. The faults of all five unions gather in one list, so the last check reports
  // them together.
  std::vector<std::string> faults;
  testing::check_field_order<AcpRequest>(faults);
  testing::check_field_order<AcpResponse>(faults);
  testing::check_field_order<AcpEvent>(faults);
  testing::check_field_order<AcpCallback>(faults);
  testing::check_field_order<AcpCallbackResponse>(faults);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace korvane::acp
