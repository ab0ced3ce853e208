// The reader's split of an answer (head on the reader, the rest on the
// requester) agrees with the codec on every frame: the same payload, or the
// same error, or no head where the codec gives no answer.
#include "sidecar-client/answer_frame.hpp"

#include <gtest/gtest.h>

namespace korvane::transport {
namespace {

namespace protocol = korvane::protocol;
using Frame = protocol::Bytes;

Frame encoded(const protocol::ProtocolFrame& frame) { return protocol::WireFrameCodec{1 << 20}.encode(frame).value(); }

// Eight different bytes in the id make a read at the wrong offset or in the wrong byte order show
// up as a different number.
protocol::ResponseFrame answer(protocol::ResponsePayload payload) {
  return {protocol::wire::protocol_schema(), 0x0102030405060708, protocol::vm_scope("conn", "sess", "vm"),
          std::move(payload)};
}

// The body's length in the prefix follows a change of the body's size.
Frame with_body(Frame f, std::size_t size) {
  // The prefix doesn't count its own four bytes, hence the + 4. It is big-endian: a size of 300
  // gives 0, 0, 1, 44. Keeping it in step with the cut makes the body itself end early, rather
  // than the frame fall short of its prefix.
  f.resize(size + 4);
  for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * (3 - i)));
  return f;
}

TEST(AnswerFrame, HeadAndRestAgreeWithTheCodec) {
  const Frame good = encoded(answer(protocol::StdinWrittenResponse{"proc-1", 42}));
  // Skips the length prefix, the frame kind byte and the name's length byte, then the name; so
  // offset 5 holds the name's length and 6 its first letter.
  const std::size_t version_at = 4 + 1 + 1 + protocol::kProtocolSchemaName.size();
  // Past the two-byte version and the eight-byte id. The scope is a kind byte, then "conn", "sess"
  // and "vm", each behind a length byte: 1 + 5 + 5 + 3 bytes before the payload's kind.
  const std::size_t scope_at = version_at + 2 + 8;
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Frame f = good;
    f[at] = value;
    return f;
  };
  Frame id_zero = good;
  std::fill_n(id_zero.begin() + static_cast<std::ptrdiff_t>(version_at + 2), 8, 0);
  const struct {
    const char* name;
    Frame frame;
    // True also for frames damaged after the id, since the head ends there; their error must come
    // from decoding the rest.
    bool routed;  // the reader takes it for an answer
  } cases[] = {
      {"answer", good, true},
      {"large answer", encoded(answer(protocol::StdinWrittenResponse{std::string(70000, 'p'), 1})), true},
      {"body cut in the payload", with_body(good, good.size() - 4 - 1), true},
      {"body cut right after the id", with_body(good, scope_at - 4), true},
      {"scope of an unknown kind", patched(scope_at, 7), true},
      {"scope text not UTF-8", patched(scope_at + 2, 0xff), true},
      {"payload of an unknown kind", patched(scope_at + 1 + 5 + 5 + 3, 0x7f), true},
      {"other version", patched(version_at, 6), false},
      {"other schema name", patched(5 + 1, 'K'), false},
      {"schema name of another length", patched(5, 3), false},
      {"request id 0", id_zero, false},
      {"cut inside the id", with_body(good, version_at + 2 + 3 - 4), false},
      {"empty body", Frame{0, 0, 0, 0}, false},
      {"unknown frame kind", Frame{0, 0, 0, 1, 9}, false},
      {"event", encoded(protocol::EventFrame{protocol::wire::protocol_schema(), protocol::connection_scope("c"),
                                             protocol::NamedEvent{"e", {}}}),
       false},
      {"request", encoded(protocol::RequestFrame{protocol::wire::protocol_schema(), 5, protocol::connection_scope("c"),
                                                 protocol::GetProvidedCommands{}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = protocol::WireFrameCodec{1 << 20}.decode(c.frame);
    auto head = answer_head(c.frame);
    ASSERT_EQ(head.has_value(), c.routed);
    if (!head) {
      // Events and requests decode well, so a missing head needs only that the codec yields no
      // response, not that it fails.
      EXPECT_TRUE(!whole || !std::holds_alternative<protocol::ResponseFrame>(*whole));
      continue;
    }
    EXPECT_EQ(head->request_id, 0x0102030405060708);
    auto rest = decode_answer_rest(c.frame, *head);
    // Must stop the case on a mismatch: both branches below read the same side of `whole` as of
    // `rest`.
    ASSERT_EQ(rest.has_value(), whole.has_value());
    if (rest) {
      EXPECT_EQ(protocol::debug_string(*rest), protocol::debug_string(std::get<protocol::ResponseFrame>(*whole).payload));
    } else {
      EXPECT_EQ(rest.error().debug(), whole.error().debug());
    }
  }
}

}  // namespace
}  // namespace korvane::transport
