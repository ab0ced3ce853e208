// Byte layouts of payload records, written out by hand from the record
// tables, in both directions.
#include <gtest/gtest.h>

#include <functional>

#include "support/hex.hpp"
#include "sidecar-protocol/debug.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::protocol {
namespace {

using testing::hex;

// Pins the encoding of payload variants with tables of cases, then tests apart what one fixed byte
// string cannot show: lenient flags, repeated and reordered map pairs, uvarint sizes and debug
// text. The helpers layout and failure turn a typed value or a hex string into closures, so that
// cases for different payload variants fit in one array and one loop can run them. Encoding is
// compared with the written bytes, and decoding starts from those same bytes.
struct LayoutCase {
  std::string name;
  std::function<std::expected<Bytes, std::string>()> encode;
  std::function<bool(const Bytes&)> decodes_back;
  Bytes bytes;
};

// U has to be named by the caller as the payload variant. The record then converts to that variant
// and its tag is part of the bytes; left to deduction, U would be the bare record. The same tag
// means different things per variant: 1b is ExtEnvelope in a request but RejectedResponse in a
// response.
template <class U>
LayoutCase layout(std::string name, U value, std::string_view bytes) {
  // Each closure holds its own copy of value, so the case stays valid after this call returns.
  return {std::move(name), [value] { return bare::encode(value); },
          [value](const Bytes& b) {
            auto d = bare::decode<U>(b);
            // A failed decode counts as false here, so the table loop reports it without its error
            // text.
            return d && *d == value;
          },
          hex(bytes)};
}

// Each byte brings its own leading space, so the result can be appended straight to a hex string:
// zeros(2) is " 00 00".
std::string zeros(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " 00";
  return out;
}

// Tags, text lengths and list counts are uvarints, while the integer fields have a fixed width
// with the low byte first. VmFetchRequest shows it: 1a is tag 26, 90 1f is port 8080 (0x1f90), 03
// 47 45 54 is "GET" after its length, and the final 00 marks the absent optional.
TEST(PayloadLayout, RecordsEncodeAndDecodeAsWrittenOut) {
  // Extra spaces in the hex only group the fields for the reader. Maps in these records are left
  // empty, because the order in which pairs are written is not fixed and could not be compared
  // byte for byte.
  const LayoutCase cases[] = {
      layout<RequestPayload>("GetProcessSnapshot is its tag alone", GetProcessSnapshot{}, "12"),
      layout<RequestPayload>("GetProvidedCommands is its tag alone", GetProvidedCommands{}, "20"),
      layout<RequestPayload>("OpenSession with empty metadata ends in one 0 byte",
                             OpenSession{PlacementShared{"p"}, {}}, "01  00 01 01 70  00"),
      layout<RequestPayload>("OpenSession with an explicit placement", OpenSession{PlacementExplicit{"x"}, {}},
                             "01  01 01 78  00"),
      layout<RequestPayload>("AuthenticateRequest widths: u16 and u32 little-endian",
                             AuthenticateRequest{"c", "t", 7, 1}, "00  01 63  01 74  07 00  01 00 00 00"),
      layout<RequestPayload>("a plain read leaves every optional absent",
                             GuestFilesystemCallRequest{.operation = GuestFilesystemOperation::ReadFile, .path = "/a"},
                             "0c 00 02 2f 61  00 00 00 00  00  00 00 00 00 00 00 00 00"),
      layout<RequestPayload>("ConfigureVmRequest without permissions writes one 0 byte for them",
                             ConfigureVmRequest{.packages_mount_at = "/p"},
                             "05  00 00 00 00 00 00 00 00 00 02 2f 70 00 00"),
      layout<RequestPayload>("a bare-mode permission scope is tag then mode",
                             ConfigureVmRequest{.permissions = v1::PermissionsPolicy{.network = v1::PermissionMode::Deny}},
                             "05  00 00 01 00 01 00 02 00 00 00 00  00 00 00 00 00 00 00 00 00"),
      layout<RequestPayload>("a rule-set scope: default, then rules",
                             ConfigureVmRequest{.permissions = v1::PermissionsPolicy{
                                                    .fs = v1::FsPermissionRuleSet{
                                                        v1::PermissionMode::Ask,
                                                        {{v1::PermissionMode::Allow, {"read"}, {"/w"}}}}}},
                             "05  00 00 01 01 01 01 01 01  00 01 04 72 65 61 64 01 02 2f 77  00 00 00 00 00"
                             "  00 00 00 00 00 00 00 00 00"),
      layout<RequestPayload>("WriteStdinRequest chunk is data",
                             WriteStdinRequest{"p", {0, 0xff}}, "0f 01 70 02 00 ff"),
      layout<RequestPayload>("KillProcess", KillProcess{"p", "SIGTERM"}, "11 01 70 07 53 49 47 54 45 52 4d"),
      layout<RequestPayload>("VmFetchRequest", VmFetchRequest{8080, "GET", "/", "{}", std::nullopt},
                             "1a 90 1f 03 47 45 54 01 2f 02 7b 7d 00"),
      layout<RequestPayload>("ResizePtyRequest", ResizePtyRequest{"p", 80, 24}, "1d 01 70 50 00 18 00"),
      layout<RequestPayload>("ExtEnvelope", ExtEnvelope{"n", {1, 2}}, "1b 01 6e 02 01 02"),
      layout<ResponsePayload>("RejectedResponse is tag 27 and two texts", RejectedResponse{"E", "m"},
                              "1b 01 45 01 6d"),
      layout<ResponsePayload>("AuthenticatedResponse", AuthenticatedResponse{"s", "c", 0x01000000},
                              "00 01 73 01 63 00 00 00 01"),
      layout<ResponsePayload>("a result without its six optionals",
                              GuestFilesystemResultResponse{GuestFilesystemOperation::Stat, "/a"},
                              "0c 05 02 2f 61 00 00 00 00 00 00"),
      layout<ResponsePayload>("ResourceSnapshotResponse: fourteen u64 then an empty list",
                              ResourceSnapshotResponse{.running_processes = 1, .socket_datagram_queue_len = 2},
                              "20  01 00 00 00 00 00 00 00" + zeros(12 * 8) + "  02 00 00 00 00 00 00 00  00"),
      layout<ResponsePayload>("VmConfiguredResponse with empty lists", VmConfiguredResponse{1, 2, {}, {}},
                              "05 01 00 00 00 02 00 00 00 00 00"),
      layout<ResponsePayload>("a snapshot entry with an exit code",
                              ProcessSnapshotResponse{{{"p", 1, 2, 3, 4, "d", "c", {"a"}, "/", ProcessSnapshotStatus::Exited, -2}}},
                              "12 01 01 70 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 01 64 01 63 01 01 61"
                              " 01 2f 01 01 fe ff ff ff"),
      layout<EventPayload>("VmLifecycleEvent ready", VmLifecycleEvent{VmLifecycleState::Ready}, "00 01"),
      layout<EventPayload>("output with an empty chunk",
                           v1::ProcessOutputEvent{"p", ProcessOutputChannel::Stderr, {}}, "01 01 70 01 00"),
      layout<EventPayload>("exit code -1 is two's complement", ProcessExitedEvent{"p", -1}, "02 01 70 ff ff ff ff"),
      layout<EventPayload>("NamedEvent with an empty detail map", NamedEvent{"n", {}}, "03 01 6e 00"),
      layout<SidecarRequestPayload>("HostCallbackRequest", HostCallbackRequest{"i", "k", "{}", 1000},
                                    "00 01 69 01 6b 02 7b 7d e8 03 00 00 00 00 00 00"),
      layout<SidecarRequestPayload>("JsBridgeCallRequest", JsBridgeCallRequest{"c", "m", "o", "[]"},
                                    "01 01 63 01 6d 01 6f 02 5b 5d"),
      layout<SidecarResponsePayload>("JsBridgeResultResponse with neither result nor error",
                                     JsBridgeResultResponse{"c", std::nullopt, std::nullopt}, "01 01 63 00 00"),
      layout<SidecarResponsePayload>("HostCallbackResultResponse: same layout, tag 0",
                                     HostCallbackResultResponse{"c", "r", std::nullopt}, "00 01 63 01 01 72 00"),
      layout<SidecarResponsePayload>("JsBridgeResultResponse: same layout, tag 1",
                                     JsBridgeResultResponse{"c", "r", std::nullopt}, "01 01 63 01 01 72 00"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = c.encode();
    // A failed encode ends the whole test, since the next line needs the bytes; a mere mismatch
    // lets the remaining cases run.
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, c.bytes);
    EXPECT_TRUE(c.decodes_back(c.bytes));
  }
}

TEST(PayloadLayout, ReadersAcceptAnyNonZeroByteAsTrueOrPresent) {
  // The presence byte before the pid is 02 where the writer puts 01 for a present optional.
  // Accepted input therefore need not come back byte for byte when it is encoded again.
  auto started = bare::decode<ResponsePayload>(hex("0e 01 70 02 2a 00 00 00"));
  ASSERT_TRUE(started);
  EXPECT_EQ(std::get<ProcessStartedResponse>(*started).pid, 42u);
  // Here the lenient byte is a plain boolean: after tag 19 and the text "k", 07 must read as found
  // being true.
  auto state = bare::decode<ResponsePayload>(hex("19 01 6b 07 00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::get<PersistenceStateResponse>(*state).found);
}

// The reader has to overwrite on a repeated key. A plain insert into a standard map keeps the
// first pair and would fail here.
TEST(PayloadLayout, RepeatedMapKeysKeepTheLaterPair) {
  // handlers: 2 pairs, both for signal 15; first Ignore, then User with mask [9].
  auto r = bare::decode<ResponsePayload>(hex("15 01 70 02  0f 00 00 00 01 00 00 00 00 00  0f 00 00 00 02 01 09 00 00 00 "
                                             "03 00 00 00"));
  ASSERT_TRUE(r) << r.error();
  const auto& handlers = std::get<SignalStateResponse>(*r).handlers;
  // The count on the wire is of pairs, not of distinct keys: two pairs are read, one entry
  // remains.
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers.at(15), (SignalHandlerRegistration{SignalDispositionAction::User, {9}, 3}));
  // The same rule for a text map: "k" comes first with "a", then with "b".
  auto named = bare::decode<EventPayload>(hex("03 01 6e 02 01 6b 01 61 01 6b 01 62"));
  ASSERT_TRUE(named);
  EXPECT_EQ(std::get<NamedEvent>(*named).detail, (TextMap{{"k", "b"}}));
}

TEST(PayloadLayout, MapsMayComeInAnyPairOrder) {
  ExecuteRequest req{.process_id = "p", .env = {{"A", "1"}, {"B", "2"}}};
  auto bytes = bare::encode(RequestPayload{req});
  ASSERT_TRUE(bytes);
  const Bytes ab = hex("0e 01 70 00 00 00 00 02 01 41 01 31 01 42 01 32 00 00");
  const Bytes ba = hex("0e 01 70 00 00 00 00 02 01 42 01 32 01 41 01 31 00 00");
  // Either order is right for the encoder, so a check that needs exact bytes must not rest on a
  // map with two or more entries.
  EXPECT_TRUE(*bytes == ab || *bytes == ba);
  for (const auto& b : {ab, ba}) EXPECT_EQ(std::get<ExecuteRequest>(*bare::decode<RequestPayload>(b)), req);
}

// Unlike a layout case, this has a single closure that always yields text, so accepted input can
// be compared in the same way as an error.
struct DecodeFailure {
  std::string name;
  std::function<std::string()> error;
  std::string expected;
};

template <class U>
DecodeFailure failure(std::string name, std::string_view bytes, std::string expected) {
  Bytes b = hex(bytes);
  // Input that decodes after all yields "decoded", which matches no expected message and so shows
  // up as a failure.
  return {std::move(name), [b] { auto r = bare::decode<U>(b); return r ? std::string("decoded") : r.error(); },
          std::move(expected)};
}

// Builds the message for an index outside an enum or variant; count is the number of valid
// indices, so tag equal to count is the first one refused. The case for the largest u32 spells its
// text out, as that number does not fit a 32-bit int.
std::string invalid(int tag, int count) {
  return "invalid value: integer `" + std::to_string(tag) + "`, expected variant index 0 <= i < " +
         std::to_string(count);
}

// The index cases use the first value past the end, so a bound too large by one is caught; a new
// variant or enumerator moves that edge and its case must follow. The large-tag pair shows the
// order of checks: ff ff ff ff 0f is 4294967295 and reaches the index check, while 1f as last byte
// sets a 33rd bit and fails on width first.
TEST(PayloadLayout, DecodeFailuresNameWhatFailed) {
  // Nine uvarint bytes carry 63 bits, so a tenth may add only one: 02 there overflows, and an
  // eleventh byte is too long whatever its value. The huge list count must fail as short input, so
  // the reader cannot trust it to reserve room. UTF-8 indices count from the start of the text: in
  // 61 e2 the unfinished sequence is at 1.
  const DecodeFailure cases[] = {
      failure<RequestPayload>("request tag 33", "21", invalid(33, 33)),
      failure<ResponsePayload>("response tag 35", "23", invalid(35, 35)),
      failure<EventPayload>("event tag 5", "05", invalid(5, 5)),
      failure<SidecarRequestPayload>("sidecar request tag 3", "03", invalid(3, 3)),
      failure<SidecarResponsePayload>("sidecar response tag 3", "03", invalid(3, 3)),
      failure<EventPayload>("lifecycle state 5", "00 05", invalid(5, 5)),
      failure<EventPayload>("output channel 2", "01 01 70 02 00", invalid(2, 2)),
      failure<ResponsePayload>("snapshot status 3",
                               "12 01 01 70 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 01 64 01 63 00 01 2f 03 00",
                               invalid(3, 3)),
      failure<RequestPayload>("file-system operation 25", "0c 19", invalid(25, 25)),
      failure<ResponsePayload>("host file-system operation 7", "17 07", invalid(7, 7)),
      failure<ResponsePayload>("content encoding 2", "0c 00 00 00 01 02", invalid(2, 2)),
      failure<ResponsePayload>("permission mode 3", "18 00 03", invalid(3, 3)),
      failure<RequestPayload>("tag above u32", "ff ff ff ff 1f", "Enum identifiers larger than u32 are not supported"),
      failure<RequestPayload>("tag of u32 max", "ff ff ff ff 0f",
                              "invalid value: integer `4294967295`, expected variant index 0 <= i < 33"),
      failure<ResponsePayload>("huge list count, short body", "12 ff ff ff ff 0f 00", "unexpected end of input"),
      failure<ResponsePayload>("text longer than the body", "02 05 61 62", "unexpected end of input"),
      failure<ResponsePayload>("u64 cut short", "16 01 02 03", "unexpected end of input"),
      failure<ResponsePayload>("eleven-byte uvarint", "02 80 80 80 80 80 80 80 80 80 80 00",
                               "uvarint is longer than 10 bytes"),
      failure<ResponsePayload>("uvarint above 64 bits", "02 80 80 80 80 80 80 80 80 80 02",
                               "uvarint does not fit in 64 bits"),
      failure<ResponsePayload>("invalid UTF-8", "02 02 c3 28", "invalid utf-8 sequence of 1 bytes from index 0"),
      failure<ResponsePayload>("UTF-8 cut short", "02 02 61 e2", "incomplete utf-8 byte sequence from index 1"),
  };
  for (const auto& c : cases) EXPECT_EQ(c.error(), c.expected) << c.name;
}

TEST(PayloadLayout, UvarintsUpToTenBytesRoundTrip) {
  // The values sit at the edges of 7-bit groups: 127 is the last to fit one byte, 128 the first to
  // need two, and 300 is written ac 02.
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{300},
                          ~std::uint64_t{0}}) {
    // put_uvarint is given no buffer size, so the caller must provide room for the longest form,
    // ten bytes. It returns the position after the last byte written, which makes the difference
    // the length.
    std::uint8_t buf[10];
    const std::size_t n = static_cast<std::size_t>(bare::put_uvarint(buf, v) - buf);
    EXPECT_EQ(n, bare::uvarint_size(v));
    // The reader sees just the n bytes written, so reading one too many would fail instead of
    // picking up stale buffer contents.
    bare::Reader r(std::span<const std::uint8_t>(buf, n));
    std::uint64_t back = 0;
    ASSERT_TRUE(bare::read_uvarint(r, back));
    EXPECT_EQ(back, v);
  }
  // The loop only compares the two functions with each other; this pins the size itself: 64 bits
  // in groups of 7 need ten bytes.
  EXPECT_EQ(bare::uvarint_size(~std::uint64_t{0}), 10u);
}

TEST(DebugRendering, RepliesRenderAsVariantThenRecord) {
  // The name appears twice because the variant's alternative and the record inside it are printed
  // separately.
  EXPECT_EQ(debug_string(ResponsePayload{RootFilesystemBootstrappedResponse{3}}),
            "RootFilesystemBootstrappedResponse(RootFilesystemBootstrappedResponse { entry_count: 3 })");
  // Quotes inside text are escaped, and data prints as a list of decimal numbers, not as text or
  // hex.
  EXPECT_EQ(debug_string(ResponsePayload{ExtEnvelope{"a\"b", {1, 255}}}),
            "ExtEnvelope(ExtEnvelope { namespace: \"a\\\"b\", payload: [1, 255] })");
  EXPECT_EQ(debug_string(ResponsePayload{ProcessStartedResponse{"p\n", std::nullopt}}),
            "ProcessStartedResponse(ProcessStartedResponse { process_id: \"p\\n\", pid: None })");
  // An optional that holds false prints as Some(false), distinct from None, so a reply saying
  // "does not exist" can be told from one that says nothing.
  EXPECT_EQ(debug_string(ResponsePayload{GuestFilesystemResultResponse{
                GuestFilesystemOperation::ReadDir, "/", std::nullopt, ContentEncoding::Base64,
                std::vector<GuestDirEntry>{{"a", "/a", true, false, 4}}, std::nullopt, false, std::nullopt}}),
            "GuestFilesystemResultResponse(GuestFilesystemResultResponse { operation: ReadDir, path: \"/\", "
            "content: None, encoding: Some(Base64), entries: Some([GuestDirEntry { name: \"a\", path: \"/a\", "
            "is_directory: true, is_symbolic_link: false, size: 4 }]), stat: None, exists: Some(false), "
            "target: None })");
  // Maps print as {key: value}. With a single entry the expected text does not depend on map
  // order.
  EXPECT_EQ(debug_string(ResponsePayload{SignalStateResponse{"p", {{2, {SignalDispositionAction::Ignore, {}, 0}}}}}),
            "SignalStateResponse(SignalStateResponse { process_id: \"p\", handlers: {2: SignalHandlerRegistration "
            "{ action: Ignore, mask: [], flags: 0 }} })");
  // A request without fields prints its name once, with no record part.
  EXPECT_EQ(debug_string(RequestPayload{GetProcessSnapshot{}}), "GetProcessSnapshot");
  EXPECT_EQ(debug_string(OwnershipScope{VmOwnership{"c", "s", "v"}}),
            "VmOwnership(VmOwnership { connection_id: \"c\", session_id: \"s\", vm_id: \"v\" })");
}

}  // namespace
}  // namespace korvane::protocol
