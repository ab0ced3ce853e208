/*
 * Checks how a client error is turned into text and how it wraps failures from lower layers. One
 * table of sample errors goes through message(), fmt formatting, debug() and source(), and a
 * second one through batch_message(). The other tests take real refusals from the schedule
 * functions and from the transport's error type, convert them and compare the result. The tests
 * share no state, only a helper that builds the same codec error on each call, so they do not
 * depend on their order.
 */
#include "client/core/client_error.hpp"

#include <gtest/gtest.h>

#include "sidecar-client/transport_error.hpp"

namespace korvane::client {
namespace {

using E = ClientError;

protocol::ProtocolCodecError too_large() { return {protocol::codec_error::FrameTooLarge{20, 10}}; }

TEST(ClientError, MessagesAndDebugForms) {
  struct Case {
    ClientError error;
    std::string message;
    std::string debug;
  };
  // Rows stand in the order of the error's alternatives, because the loop compares index() with
  // the row number: Transport is the tenth row and must have index 9. A new alternative needs its
  // row at the matching place.
  const Case cases[] = {
      {E::PathNotAbsolute{""}, "Path must be absolute: ", R"(PathNotAbsolute(""))"},
      {E::PathNotNormalized{"/a/../b"}, "Path must be normalized: /a/../b", R"(PathNotNormalized("/a/../b"))"},
      {E::PathReadOnly{"/ro"}, "Path is read-only: /ro", R"(PathReadOnly("/ro"))"},
      {E::ProcessNotFound{4294967295u}, "Process not found: 4294967295", "ProcessNotFound(4294967295)"},
      {E::ShellNotFound{"shell-1"}, "shell not found: shell-1", R"(ShellNotFound("shell-1"))"},
      {E::SessionNotFound{"s\"1"}, "session not found: s\"1", R"(SessionNotFound("s\"1"))"},
      {E::Kernel{"ENOENT", "no such file"}, "kernel error [ENOENT]: no such file",
       R"(Kernel { code: "ENOENT", message: "no such file" })"},
      {E::InvalidSchedule{" x\n"}, "invalid schedule:  x\n", R"(InvalidSchedule(" x\n"))"},
      {E::PastSchedule{"2000-01-01"}, "schedule is in the past: 2000-01-01", R"(PastSchedule("2000-01-01"))"},
      {E::Transport{too_large()}, "transport error: protocol frame is 20 bytes, limit is 10",
       "Transport(" + too_large().debug() + ")"},
      {E::Sidecar{"{braces} kept"}, "sidecar error: {braces} kept", R"(Sidecar("{braces} kept"))"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.error.index(), i);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    // message() and fmt give the text raw, while debug() quotes and escapes it: a line break in a
    // schedule stays a line break in the message but shows as backslash and n in the debug form.
    // The row with braces shows that caller text is not read as a format string.
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only a transport error has an underlying cause.
    EXPECT_EQ(c.error.source() != nullptr, i == 9) << c.debug;
  }
}

// The schedule language's refusals keep the text exactly as the caller gave it.
TEST(ClientError, ScheduleRefusals) {
  EXPECT_EQ(ClientError(cron::parse_schedule("  bad cron \n").error()).message(), "invalid schedule:   bad cron \n");
  const auto now = cron::Instant(std::chrono::seconds(1893456000));  // 2030-01-01T00:00:00Z
  // The date is the day before now, so it is refused as past and not as malformed, and the blanks
  // around it survive into the message.
  EXPECT_EQ(ClientError(cron::validate_schedule(" 2029-12-31 ", now).error()).message(),
            "schedule is in the past:  2029-12-31 ");
}

TEST(ClientError, BatchMessage) {
  struct Case {
    ClientError error;
    std::string batch;
  };
  // A kernel error gets its code and ": " in front unless the message already starts with the code
  // and a colon. "EACCES" alone lacks the colon and so becomes "EACCES: EACCES". With an empty
  // code the colon alone decides: ":x" stays, "x" becomes ": x". Other alternatives give their
  // usual message.
  const Case cases[] = {
      {E::Kernel{"EACCES", "EACCES: permission denied"}, "EACCES: permission denied"},
      {E::Kernel{"EACCES", "EACCES:"}, "EACCES:"},
      {E::Kernel{"EACCES", "EACCES"}, "EACCES: EACCES"},
      {E::Kernel{"EACCES", "permission denied"}, "EACCES: permission denied"},
      {E::Kernel{"", ":x"}, ":x"},
      {E::Kernel{"", "x"}, ": x"},
      {E::ProcessNotFound{7}, "Process not found: 7"},
      {E::Sidecar{"boom"}, "sidecar error: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.batch_message(), c.batch) << c.error.debug();
}

TEST(ClientError, FromTransportKeepsTheCause) {
  const auto sidecar = E::from_transport(transport::TransportError::sidecar("sidecar transport disconnected"));
  EXPECT_EQ(sidecar, E(E::Sidecar{"sidecar transport disconnected"}));
  EXPECT_EQ(sidecar.message(), "sidecar error: sidecar transport disconnected");
  EXPECT_EQ(sidecar.source(), nullptr);

  // A codec failure becomes the Transport alternative and stays reachable through source(),
  // whereas the sidecar text above is carried over as a plain string without a cause.
  const auto codec = E::from_transport(transport::TransportError::protocol(too_large()));
  ASSERT_NE(codec.as<E::Transport>(), nullptr);
  ASSERT_NE(codec.source(), nullptr);
  EXPECT_EQ(*codec.source(), too_large());
}

}  // namespace
}  // namespace korvane::client
