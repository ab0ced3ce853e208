// Frames written out by hand in tests/vectors/protocol, checked in both
// directions, so that a fault shared by encoder and decoder cannot hide.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/hex.hpp"
#include "sidecar-protocol/debug.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::protocol {
namespace {

// Checks the frame codec against stored vectors. The first test encodes typed frames, compares the
// bytes, then decodes the stored bytes back; the second decodes raw input under a limit given
// beside it and compares the outcome as text. Both load their data through read_vector, which
// records a file that will not open as a failure but still returns, then with an empty string.
std::string read_vector(const std::string& name) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/vectors/protocol/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProtocolSchema schema() { return wire::protocol_schema(); }

TEST(GoldenVectors, FramesMatchTheirHandWrittenBytes) {
  const std::pair<std::string, ProtocolFrame> cases[] = {
      {"request_authenticate.hex",
       RequestFrame{schema(), 1, connection_scope("client-hint"), AuthenticateRequest{"korvane-client", "tok", 7, 1}}},
      {"request_guest_write_file.hex",
       RequestFrame{schema(), 2, vm_scope("c", "s", "v"),
                    GuestFilesystemCallRequest{.operation = GuestFilesystemOperation::WriteFile,
                                               .path = "/a",
                                               .content = "aGk=",
                                               .encoding = ContentEncoding::Base64,
                                               .mode = 0644}}},
      {"response_authenticated.hex",
       ResponseFrame{schema(), 1, connection_scope("conn-1"), AuthenticatedResponse{"sc-1", "conn-1", 16777216}}},
      {"event_vm_ready.hex", EventFrame{schema(), vm_scope("c", "s", "v"), VmLifecycleEvent{VmLifecycleState::Ready}}},
      {"sidecar_request_js_bridge.hex",
       SidecarRequestFrame{schema(), -1, session_scope("c", "s"), JsBridgeCallRequest{"j1", "root", "readFile", "[\"/a\"]"}}},
      {"sidecar_response_js_bridge.hex",
       SidecarResponseFrame{schema(), -1, session_scope("c", "s"), JsBridgeResultResponse{"j1", "null", std::nullopt}}},
  };
  const WireFrameCodec codec{1 << 20};
  for (const auto& [file, frame] : cases) {
    SCOPED_TRACE(file);
    const Bytes bytes = testing::hex(read_vector(file));
    auto encoded = codec.encode(frame);
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_EQ(*encoded, bytes);
    // Decoding starts from the stored bytes, not from the encoder's output, so it is tested on its
    // own even after the comparison above has failed.
    auto decoded = codec.decode(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(*decoded == frame) << debug_string(*decoded);
  }
}

TEST(GoldenVectors, DecodeErrorsMatchTheirTexts) {
  std::istringstream lines(read_vector("decode_errors.txt"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A line reads limit|hex|text: in "16|00 01|ok" the bars are at 2 and 8, so the hex is the 5
    // characters from 3. With no bar at all, a is npos, a + 1 wraps to 0 and b is npos as well, so
    // one check covers both.
    const auto a = line.find('|'), b = line.find('|', a + 1);
    ASSERT_NE(b, std::string::npos) << line;
    const WireFrameCodec codec{std::stoull(line.substr(0, a))};
    const Bytes bytes = testing::hex(line.substr(a + 1, b - a - 1));
    const std::string expected = line.substr(line.find_first_not_of(' ', b + 1));
    auto r = codec.decode(bytes);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), expected) << line;
    ++count;
  }
  // Guards against a file that is empty or loses lines, which would otherwise pass; adding a case
  // means raising this number.
  EXPECT_EQ(count, 16);
}

}  // namespace
}  // namespace korvane::protocol
