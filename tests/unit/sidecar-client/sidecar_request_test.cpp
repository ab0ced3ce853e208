// Requests from the sidecar: callbacks by key, answers that reach the sidecar
// (it checks each one and reports back with a named event), and the cases in
// which the host answers with an error instead of a callback's result.
#include <atomic>

#include "transport_fixture.hpp"

namespace korvane::transport::testing {
namespace {

namespace asio = boost::asio;
using protocol::SidecarRequestPayload;
using protocol::SidecarResponsePayload;

// Callback runs in the current case. Atomic, since callbacks may run on the runtime's threads
// while the test thread reads the count.
std::atomic<int> calls{0};

// Builds the reply alternative that belongs to the request and copies the request's own id into it
// (invocation_id or call_id). An ext envelope goes back unchanged; std::get would throw for a
// fourth kind of request.
asio::awaitable<WireCallbackResult> answer(SidecarRequestPayload request, protocol::OwnershipScope) {
  ++calls;
  SidecarResponsePayload reply;
  if (auto* call = std::get_if<protocol::HostCallbackRequest>(&request))
    reply = protocol::HostCallbackResultResponse{call->invocation_id, "tool done", std::nullopt};
  else if (auto* call = std::get_if<protocol::JsBridgeCallRequest>(&request))
    reply = protocol::JsBridgeResultResponse{call->call_id, R"({"size":0})", std::nullopt};
  else
    reply = std::get<protocol::ExtEnvelope>(request);
  co_return reply;
}

// The run is counted before it fails, so a failing callback still adds to expected_calls.
asio::awaitable<WireCallbackResult> fail(SidecarRequestPayload, protocol::OwnershipScope) {
  ++calls;
  co_return std::unexpected(TransportError::sidecar("boom"));
}

// Succeeds as a callback, but its 8192 bytes of result cannot fit a frame under the 4096-byte
// limit of the case that uses it. It must serve host_callback only, as std::get throws for another
// request kind.
asio::awaitable<WireCallbackResult> answer_too_large(SidecarRequestPayload request, protocol::OwnershipScope) {
  ++calls;
  SidecarResponsePayload reply =
      protocol::HostCallbackResultResponse{std::get<protocol::HostCallbackRequest>(request).invocation_id,
                                           std::string(8192, 'r'), std::nullopt};
  co_return reply;
}

// One sidecar run. The size of answers is also the number of verdicts the test waits for, so a key
// that gets no answer must be left out of it and checked through logged instead.
struct Case {
  const char* name;
  Env env;
  std::vector<std::pair<const char*, WireCallbackFn>> callbacks;
  int expected_calls;
  // Per callback key, the answer the sidecar saw: "result:<text>", "error:<text>" or "namespace:<ns>".
  std::map<std::string, std::string> answers;
  std::vector<std::string> logged{};
};

// The sidecar's verdicts, by kind, until `count` have come.
asio::awaitable<std::map<std::string, protocol::TextMap>> collect(EventReceiver events, std::size_t count) {
  // Keyed by request kind, so a second verdict of one kind overwrites the first and does not bring
  // the loop nearer to count.
  std::map<std::string, protocol::TextMap> seen;
  static const char* keys[] = {"host_callback", "js_bridge_call", "ext"};
  while (seen.size() < count) {
    auto event = co_await events.recv();
    // A receive error ends the collection early; the caller's size check then fails.
    if (!event) break;
    auto* named = std::get_if<protocol::NamedEvent>(&event->second);
    if (!named || named->name != "dev.sidecar_response") continue;
    // The kind arrives as a decimal index into keys: "0" is host_callback, "1" js_bridge_call and
    // "2" ext.
    seen[keys[std::stoi(named->detail.at("kind"))]] = named->detail;
  }
  co_return seen;
}

TEST(SidecarRequests, AnswersReachTheSidecar) {
  const Env call_host = {{"KORVANE_DEV_SIDECAR_CALL_HOST", "GetProvidedCommands"}};
  // Works on a copy, so call_host stays the same for every case; one extra pair gives an
  // environment of two entries.
  auto with = [&](Env extra) {
    Env env = call_host;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  };
  const std::string foreign =
      "error:sidecar request refused: connection \"foreign-connection\" is not this connection";
  const std::vector<Case> cases = {
      {"every key served",
       call_host,
       {{"host_callback", answer}, {"js_bridge_call", answer}, {"ext", answer}},
       3,
       {{"host_callback", "result:tool done"},
        {"js_bridge_call", R"(result:{"size":0})"},
        {"ext", "namespace:dev.korvane.sidecar"}}},
      {"no callbacks: an error where the reply carries one, nothing for ext",
       call_host,
       {},
       0,
       {{"host_callback", "error:no callback registered for sidecar request: host_callback"},
        {"js_bridge_call", "error:no callback registered for sidecar request: js_bridge_call"}},
       {"no callback registered for sidecar request key=ext"}},
      {"failing callbacks",
       call_host,
       {{"host_callback", fail}, {"js_bridge_call", fail}},
       2,
       {{"host_callback", "error:sidecar error: boom"}, {"js_bridge_call", "error:sidecar error: boom"}},
       {"sidecar callback failed error=Sidecar(\"boom\") key=host_callback"}},
      {"an answer above the frame limit",
       with({{"KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES", "4096"}}),
       {{"host_callback", answer_too_large}, {"js_bridge_call", answer}},
       2,
       {{"host_callback", "error:sidecar reply could not be sent: transport error: protocol frame is "},
        {"js_bridge_call", R"(result:{"size":0})"}},
       {"failed to encode sidecar reply"}},
      {"requests under another connection are refused",
       with({{"KORVANE_DEV_SIDECAR_CALL_HOST_SCOPE", "foreign"}}),
       {{"host_callback", answer}, {"js_bridge_call", answer}, {"ext", answer}},
       0,
       {{"host_callback", foreign}, {"js_bridge_call", foreign}},
       {"sidecar request for another connection key=ext"}},
  };
  // Runtime, log and sidecar are new for each case, so limits and registrations do not carry over.
  // The counter is global and has to be reset before the sidecar starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime{4};
    CapturedLog log;
    calls = 0;
    auto t = start_dev_sidecar(runtime, c.env);
    // Registered before the connection is brought up, so the callbacks are in place when the
    // sidecar makes its requests.
    for (const auto& [key, fn] : c.callbacks) t->register_wire_callback(key, std::make_shared<WireCallbackFn>(fn));
    // Only the first registration under a key counts.
    if (!c.callbacks.empty()) t->register_wire_callback("host_callback", std::make_shared<WireCallbackFn>(fail));
    auto seen = run(runtime, [](std::shared_ptr<SidecarTransport> t, std::size_t count)
                                 -> asio::awaitable<std::map<std::string, protocol::TextMap>> {
      // Subscribed ahead of the requests, so no verdict can be sent before there is a receiver for
      // it.
      auto events = t->subscribe_wire_events();
      VmIds ids = co_await bring_up_vm(*t);
      (void)co_await t->request_wire(ids.scope(), protocol::GetProvidedCommands{});
      co_return co_await collect(std::move(events), count);
    }(t, c.answers.size()));
    ASSERT_EQ(seen.size(), c.answers.size());
    for (const auto& [key, expected] : c.answers) {
      const auto& detail = seen.at(key);
      EXPECT_EQ(detail.at("ok"), "true") << key << ": " << (detail.contains("problem") ? detail.at("problem") : "");
      // Chosen by which field the sidecar reported; a verdict with neither result nor error must
      // have a namespace, or at() throws.
      std::string got = detail.contains("result")  ? "result:" + detail.at("result")
                        : detail.contains("error") ? "error:" + detail.at("error")
                                                   : "namespace:" + detail.at("namespace");
      // Only a prefix has to match, because the text for the frame limit stops before the frame's
      // size.
      EXPECT_TRUE(got.starts_with(expected)) << key << ": " << got;
    }
    // The second host_callback registration, fail, would also show in the answers: were it to win
    // in the first case, the sidecar would see an error instead of "tool done".
    EXPECT_EQ(calls.load(), c.expected_calls);
    for (const auto& line : c.logged) EXPECT_TRUE(log.contains(line)) << line;
  }
}

}  // namespace
}  // namespace korvane::transport::testing
