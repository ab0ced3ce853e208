// The writer and reader tasks on plain pipes and scripted sidecars.
#include "sidecar-client/wire_tasks.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>

#include "fd_census.hpp"
#include "transport_fixture.hpp"

namespace korvane::transport::testing {
namespace {

namespace asio = boost::asio;

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (long n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

Frame bytes(std::string_view text) { return Frame(text.begin(), text.end()); }

TEST(Writer, AlternatesStartingWithRepliesThenDrainsWhatIsLeft) {
  rt::Runtime runtime{2};
  auto [read_end, write_end] = make_pipe();
  auto [reply_tx, reply_rx] = rt::mpsc<Frame>(REPLY_QUEUE_CAPACITY);
  auto [request_tx, request_rx] = rt::mpsc<Frame>(REQUEST_QUEUE_CAPACITY);
  for (auto r : {"R1 ", "R2 ", "R3 "}) ASSERT_TRUE(reply_tx.try_send(bytes(r)));
  for (auto q : {"Q1 ", "Q2 ", "Q3 ", "Q4 "}) ASSERT_TRUE(request_tx.try_send(bytes(q)));
  { auto gone = std::move(reply_tx); }
  { auto gone = std::move(request_tx); }
  // With both queues closed the writer ends after the last frame and closes its end.
  rt::spawn(runtime.executor(), run_writer(std::move(write_end), std::move(reply_rx), std::move(request_rx))).detach();
  EXPECT_EQ(read_all(read_end.get()), "R1 Q1 R2 Q2 R3 Q3 Q4 ");
}

TEST(Writer, WriteErrorEndsItAndClosesBothQueues) {
  rt::Runtime runtime{2};
  auto [read_end, write_end] = make_pipe();
  read_end.reset();  // the sidecar stopped reading: EPIPE, never SIGPIPE
  auto [reply_tx, reply_rx] = rt::mpsc<Frame>(REPLY_QUEUE_CAPACITY);
  auto [request_tx, request_rx] = rt::mpsc<Frame>(REQUEST_QUEUE_CAPACITY);
  auto writer = rt::spawn(runtime.executor(),
                          run_writer(std::move(write_end), std::move(reply_rx), std::move(request_rx)));
  ASSERT_TRUE(request_tx.try_send(bytes("lost")));
  auto ended = run(runtime, writer.join());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(request_tx.is_closed());
  EXPECT_TRUE(reply_tx.is_closed());
}

// A file holding `output`, for a scripted sidecar to print.
std::string output_file(const Frame& output) {
  static int n = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("korvane-reader-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(output.data()),
                                              static_cast<std::streamsize>(output.size()));
  return path.string();
}

// A sidecar that waits for one byte of input, prints `output`, then, when
// `stay` is set, keeps its output open until its input ends.
std::shared_ptr<SidecarTransport> scripted(rt::Runtime& runtime, const Frame& output, bool stay = true) {
  std::string script = "head -c 1 >/dev/null; cat '" + output_file(output) + "'";
  if (stay) script += "; cat >/dev/null";
  auto t = SidecarTransport::spawn_with({.program = "sh", .args = {"-c", script}}, runtime.executor());
  if (!t) throw std::runtime_error(t.error().message());
  return *t;
}

Frame joined(std::initializer_list<Frame> frames) {
  Frame out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

Frame encoded(const protocol::ProtocolFrame& frame) { return protocol::WireFrameCodec{1 << 20}.encode(frame).value(); }

protocol::ProtocolFrame named_event(std::string name) {
  return protocol::EventFrame{protocol::wire::protocol_schema(), protocol::connection_scope("c"),
                              protocol::NamedEvent{std::move(name), {}}};
}

// Frames the reader skips or drops, each followed by one that must still arrive.
TEST(Reader, SkipsWhatItCannotUseAndReadsOn) {
  rt::Runtime runtime{2};
  CapturedLog log;
  Frame unknown_response = encoded(protocol::ResponseFrame{protocol::wire::protocol_schema(), 999,
                                                           protocol::connection_scope("c"),
                                                           protocol::ProvidedCommandsResponse{}});
  Frame inbound_request = encoded(protocol::RequestFrame{protocol::wire::protocol_schema(), 5,
                                                         protocol::connection_scope("c"),
                                                         protocol::GetProvidedCommands{}});
  Frame empty_body = {0, 0, 0, 0};
  // The largest frame, so that its body can be exactly the limit.
  Frame last = encoded(named_event("last" + std::string(64, '.')));
  auto t = scripted(runtime, joined({empty_body, unknown_response, inbound_request, last}));
  auto events = t->subscribe_wire_events();
  t->set_max_frame_bytes(last.size() - 4);  // a body of exactly the limit is read
  run(runtime, [](std::shared_ptr<SidecarTransport> t, EventReceiver events) -> asio::awaitable<int> {
    // Wakes the script; the request itself is never answered.
    rt::spawn(rt::Executor::current(), t->request_wire(protocol::connection_scope("c"), protocol::GetProvidedCommands{}))
        .detach();
    auto event = co_await events.recv();
    EXPECT_TRUE(event && std::get<protocol::NamedEvent>(event->second).name.starts_with("last"));
    co_return 0;
  }(t, std::move(events)), 5s);
  EXPECT_TRUE(log.contains("failed to decode sidecar frame error=DeserializeFailure"));
  EXPECT_TRUE(log.contains("response for unknown request id request_id=999"));
  EXPECT_TRUE(log.contains("unexpected inbound frame on host transport"));
}

// Frames larger than the reader's buffer, between small ones, come whole
// and in order however the pipe cuts them.
TEST(Reader, FramesLargerThanItsBufferArriveWholeAndInOrder) {
  rt::Runtime runtime{2};
  const std::string big(300 * 1024, 'b'), mid(100 * 1024, 'm');
  auto t = scripted(runtime, joined({encoded(named_event(big)), encoded(named_event("small")), encoded(named_event(mid))}));
  auto events = t->subscribe_wire_events();
  auto names = run(runtime, [](std::shared_ptr<SidecarTransport> t,
                               EventReceiver events) -> asio::awaitable<std::vector<std::string>> {
    rt::spawn(rt::Executor::current(), t->request_wire(protocol::connection_scope("c"), protocol::GetProvidedCommands{}))
        .detach();
    std::vector<std::string> names;
    while (names.size() < 3) {
      auto event = co_await events.recv();
      if (!event) break;
      names.push_back(std::get<protocol::NamedEvent>(event->second).name);
    }
    co_return names;
  }(t, std::move(events)), 5s);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0] == big);
  EXPECT_EQ(names[1], "small");
  EXPECT_TRUE(names[2] == mid);
}

// A large answer, read into its own bytes, reaches its request whole; one
// for no request is decoded and logged, and reading goes on after both.
TEST(Reader, LargeAnswersReachTheirRequestWhole) {
  rt::Runtime runtime{2};
  CapturedLog log;
  const std::string big(300 * 1024, 'a');
  auto answer = [&](std::int64_t id) {
    return encoded(protocol::ResponseFrame{protocol::wire::protocol_schema(), id, protocol::connection_scope("c"),
                                           protocol::StdinWrittenResponse{big, 7}});
  };
  auto t = scripted(runtime, joined({answer(999), answer(1), encoded(named_event("after"))}));
  auto events = t->subscribe_wire_events();
  auto r = run(runtime, t->request_wire(protocol::connection_scope("c"), protocol::GetProvidedCommands{}), 5s);
  ASSERT_TRUE(r);
  auto* written = std::get_if<protocol::StdinWrittenResponse>(&*r);
  ASSERT_NE(written, nullptr);
  EXPECT_TRUE(written->process_id == big);
  EXPECT_EQ(written->accepted_bytes, 7u);
  auto event = run(runtime, events.recv(), 5s);
  EXPECT_TRUE(event && std::get<protocol::NamedEvent>(event->second).name == "after");
  EXPECT_TRUE(log.contains("response for unknown request id request_id=999"));
}

// The pool keeps written frames within its bounds, and only as many as it may.
TEST(Writer, GivesBackOnlyFramesThePoolKeeps) {
  rt::Runtime runtime{2};
  auto [read_end, write_end] = make_pipe();
  auto [reply_tx, reply_rx] = rt::mpsc<Frame>(REPLY_QUEUE_CAPACITY);
  auto [request_tx, request_rx] = rt::mpsc<Frame>(REQUEST_QUEUE_CAPACITY);
  FramePool pool;
  const std::size_t sizes[] = {16, FramePool::kMaxKeptBytes + 1, FramePool::kMinKeptBytes, FramePool::kMaxKeptBytes,
                               FramePool::kMinKeptBytes + 1};
  std::size_t total = 0;
  for (std::size_t n : sizes) {
    ASSERT_TRUE(request_tx.try_send(Frame(n, 'x')));
    total += n;
  }
  { auto gone = std::move(reply_tx); }
  { auto gone = std::move(request_tx); }
  auto writer = rt::spawn(runtime.executor(), run_writer(std::move(write_end), std::move(reply_rx),
                                                         std::move(request_rx), {}, {}, &pool));
  EXPECT_EQ(read_all(read_end.get()).size(), total);
  run(runtime, writer.join());
  // The first two within bounds are kept, emptied; the third finds no room.
  std::vector<std::size_t> kept;
  for (Frame f = pool.take(); f.capacity() != 0; f = pool.take()) {
    EXPECT_TRUE(f.empty());
    kept.push_back(f.capacity());
  }
  EXPECT_THAT(kept, ::testing::UnorderedElementsAre(FramePool::kMinKeptBytes, FramePool::kMaxKeptBytes));
  pool.give_back(Frame(FramePool::kMinKeptBytes - 1, 'x'));
  EXPECT_EQ(pool.take().capacity(), 0u);
}

TEST(Reader, OutputEndingMidFrameEndsItLikeACleanEnd) {
  rt::Runtime runtime{2};
  Frame cut = encoded(named_event("cut"));
  cut.resize(cut.size() - 2);
  for (const Frame& output : {Frame{0, 0}, cut}) {
    // The script exits after its output: the reader sees the end.
    auto t = scripted(runtime, output, false);
    auto r = run(runtime, t->request_wire(protocol::connection_scope("c"), protocol::GetProvidedCommands{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sidecar error: sidecar transport disconnected");
  }
}

// Answers to a waiting request that the codec rejects, whether the reader
// sees it before the id (schema, id 0) or the requester after it (the body):
// each is logged and skipped, and the request still takes the answer after them.
TEST(Reader, RejectedAnswersAreSkippedAndTheirRequestWaitsOn) {
  rt::Runtime runtime{2};
  CapturedLog log;
  // The codec checks what it encodes: faults are written over good bytes.
  auto answer = [] {
    return encoded(protocol::ResponseFrame{protocol::wire::protocol_schema(), 1,  // the first request's id
                                           protocol::connection_scope("c"), protocol::VmDisposedResponse{}});
  };
  const std::size_t version_at = 4 + 1 + 1 + protocol::kProtocolSchemaName.size();
  Frame cut = answer();
  cut.pop_back();
  --cut[3];
  Frame old_version = answer();
  --old_version[version_at];
  Frame id_zero = answer();
  std::fill_n(id_zero.begin() + static_cast<std::ptrdiff_t>(version_at + 2), 8, 0);
  Frame good = encoded(protocol::ResponseFrame{protocol::wire::protocol_schema(), 1, protocol::connection_scope("c"),
                                               protocol::ProvidedCommandsResponse{{{}, {}}}});
  auto t = scripted(runtime, joined({cut, old_version, id_zero, good}));
  auto r = run(runtime, t->request_wire(protocol::connection_scope("c"), protocol::GetProvidedCommands{}), 5s);
  ASSERT_TRUE(r);
  auto* commands = std::get_if<protocol::ProvidedCommandsResponse>(&*r);
  ASSERT_NE(commands, nullptr);
  EXPECT_EQ(commands->packages.size(), 2u);
  EXPECT_EQ(t->pending_count(), 0u);
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.find("failed to decode sidecar frame") != std::string::npos; }),
            3)
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(log.contains("error=DeserializeFailure"));
  EXPECT_TRUE(log.contains("error=UnsupportedSchema"));
  EXPECT_TRUE(log.contains("error=InvalidRequestId"));
}

TEST(Writer, AfterItEndsRequestsFailAsClosedAndLeavePendingAlone) {
  rt::Runtime runtime{2};
  // A sidecar that stops reading at once but keeps its output open.
  auto t = SidecarTransport::spawn_with({.program = "sh", .args = {"-c", "exec 0<&-; exec sleep 30"}},
                                        runtime.executor());
  ASSERT_TRUE(t);
  std::string child_stdin = "/proc/" + std::to_string((*t)->child_pid()) + "/fd/0";
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(child_stdin); }));
  auto scope = protocol::connection_scope("c");
  // The first frame meets the closed pipe; its request waits for the reader.
  auto first = rt::spawn(runtime.executor(), (*t)->request_wire(scope, protocol::GetProvidedCommands{}));
  ASSERT_TRUE(eventually([&] { return (*t)->writer_finished(); }));
  auto closed = run(runtime, (*t)->request_wire(scope, protocol::GetProvidedCommands{}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "sidecar error: sidecar transport closed");
  EXPECT_EQ((*t)->pending_count(), 1u);
  EXPECT_FALSE((*t)->reader_finished());
  (*t)->kill_child();
  auto r = run(runtime, first.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "sidecar error: sidecar transport disconnected");
  EXPECT_TRUE((*t)->reader_finished());
}

TEST(ResolveSidecarBinaryPath, GivenThenEnvironmentThenDefault) {
  EXPECT_EQ(resolve_sidecar_binary_path("/opt/given"), "/opt/given");
  ::setenv("KORVANE_SIDECAR_BIN", "", 1);
  EXPECT_EQ(resolve_sidecar_binary_path(std::nullopt), "");
  rt::Runtime runtime{1};
  auto failed = SidecarTransport::spawn_with({.program = resolve_sidecar_binary_path(std::nullopt)}, runtime.executor());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sidecar error: failed to spawn sidecar '': No such file or directory");
  ::unsetenv("KORVANE_SIDECAR_BIN");
  EXPECT_EQ(resolve_sidecar_binary_path(std::nullopt), "korvane-native-sidecar");
}

}  // namespace
}  // namespace korvane::transport::testing
