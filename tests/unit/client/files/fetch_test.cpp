// Fetches into the guest: the request as the guest server sees it, the
// limits of both directions, and the answers that fail.
#include "fixture.hpp"

#include <mutex>

#include "client/files/fetch_limits.hpp"

namespace korvane::client::testing {
namespace {

// The limits are inclusive. A body in Base64 is checked twice: first its encoded length, then the
// size it decodes to, counted as three bytes for each group of four characters, with a started
// group counted whole.
TEST(FetchLimits, EqualPassesOneMoreFails) {
  EXPECT_TRUE(net::ensure_fetch_component_within_limit("fetch request path", 10, 10).has_value());
  EXPECT_EQ(net::ensure_fetch_component_within_limit("fetch request path", 11, 10).error().message(),
            "sidecar error: fetch request path is 11 bytes, limit is 10");
  EXPECT_TRUE(net::ensure_fetch_base64_body_within_limit(0, 2).has_value());
  // Two characters pass the encoded check against 2, but a started group counts as 3 bytes, so the
  // decoded check refuses it.
  EXPECT_EQ(net::ensure_fetch_base64_body_within_limit(2, 2).error().message(),
            "sidecar error: fetch response body is 3 bytes, limit is 2");
  // Three characters already exceed the limit in encoded form, so this message names the Base64
  // text and not the body.
  EXPECT_EQ(net::ensure_fetch_base64_body_within_limit(3, 2).error().message(),
            "sidecar error: fetch response body base64 is 3 bytes, limit is 2");
  // The largest size_t as length and as limit: the decoded size, about three quarters of it, must
  // come out below the limit and not wrap.
  EXPECT_TRUE(net::ensure_fetch_base64_body_within_limit(std::size_t(-1), std::size_t(-1)).has_value());
  // 3 bytes of method, 1 of path and 2 of headers make 6. An absent body and an empty one both add
  // nothing, as the next check shows with a limit of 5.
  EXPECT_TRUE(net::ensure_fetch_request_payload_within_limit("GET", "/", "{}", std::nullopt, 6).has_value());
  EXPECT_EQ(net::ensure_fetch_request_payload_within_limit("GET", "/", "{}", "", 5).error().message(),
            "sidecar error: fetch request payload is 6 bytes, limit is 5");
}

class Fetch : public ClientTest {
 protected:
  // Its fetches reach `exempt` ports of this machine, where the test's server listens.
  Korvane up(const Env& env = {}, std::vector<std::uint16_t> exempt = {}) {
    auto c = config(env);
    c.loopback_exempt_ports = std::move(exempt);
    // The list keeps one handle and the caller gets a copy, so TearDown() can shut the VM down
    // even when a failed assertion leaves the test early.
    return vms_.emplace_back(create(std::move(c)));
  }
  // The VMs are shut down first, while what the base class set up is still there.
  void TearDown() override {
    for (auto& vm : vms_) shutdown(vm);
    ClientTest::TearDown();
  }
  std::vector<Korvane> vms_;
};

TEST_F(Fetch, RequestAndAnswerTravelWhole) {
  LoopbackHttpServer server([](const std::string&) {
    return "HTTP/1.1 201 Made\r\nx-a: 1\r\nx-a: 2\r\ntransfer-encoding: chunked\r\n\r\n3\r\n" +
           std::string("\x00\xff\x01", 3) + "\r\n0\r\n\r\n";
  });
  Korvane vm = up({}, {server.port()});
  // The URL supplies only path and query; the port comes from the fetch call, so "guest:1" does
  // not decide where the request goes. The headers hold a repeated name and a value that is not
  // UTF-8.
  HttpRequest request{"POST", "http://guest:1/p/q?x=1", {{"x-h", "first"}, {"x-h", "second"}, {"x-bad", "\xff"}},
                      std::string("\x01\x02\xff", 3)};
  auto response = run(runtime_, vm.fetch(server.port(), request));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->status_text, "Made");
  // Repeated answer headers stay separate and in order, and the transfer-encoding header is gone,
  // since the body arrives already joined from its chunks.
  EXPECT_EQ(response->headers, (HttpHeaders{{"x-a", "1"}, {"x-a", "2"}}));
  EXPECT_EQ(response->body, (std::vector<std::uint8_t>{0, 0xff, 1}));

  const std::string seen = server.last_request();
  EXPECT_TRUE(seen.starts_with("POST /p/q?x=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("x-h: second\r\n"), std::string::npos);
  // Of two request headers with the same name the last one wins, unlike in the answer. The byte
  // 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(seen.find("x-h: first"), std::string::npos);
  EXPECT_NE(seen.find("x-bad: \xef\xbf\xbd\r\n"), std::string::npos);
  // The length is given by hand: four bytes of line ends plus the three body bytes.
  EXPECT_TRUE(seen.ends_with(std::string("\r\n\r\n\x01\x02\xff", 7)));

  // GET sends no body; an authority-form target asks for "/".
  request = HttpRequest{"GET", "guest:1", {}, "ignored"};
  ASSERT_TRUE(run(runtime_, vm.fetch(server.port(), request)).has_value());
  EXPECT_TRUE(server.last_request().starts_with("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(server.last_request().ends_with("\r\n\r\n"));
}

TEST_F(Fetch, FailuresOfTheAnswer) {
  // The server thread reads the answer; the handoff through the sidecar
  // process is invisible to TSan, so the lock makes it explicit.
  std::mutex answer_mutex;
  std::string answer;
  LoopbackHttpServer server([&](const std::string&) {
    std::lock_guard lock(answer_mutex);
    return answer;
  });
  Korvane vm = up({}, {server.port()});
  auto failure = [&](std::string reply) {
    {
      // The lock is released before the fetch starts. Held across it, it would block the server's
      // handler, and the fetch would wait for an answer that cannot come.
      std::lock_guard lock(answer_mutex);
      answer = std::move(reply);
    }
    auto r = run(runtime_, vm.fetch(server.port(), HttpRequest{}));
    return r ? std::string("ok ") + std::to_string(r->status) : r.error().message();
  };
  EXPECT_EQ(failure("HTTP/1.1 999 Ok\r\n\r\n"), "ok 999");
  // The dev sidecar reads answers as HTTP: what is not, it refuses itself.
  EXPECT_EQ(failure("HTTP/1.1 99 Low\r\n\r\n"), "kernel error [EPROTO]: not an HTTP answer: bad status");
  EXPECT_EQ(failure("HTTP/1.1 200 OK\r\nbad name: v\r\n\r\n"), "kernel error [EPROTO]: not an HTTP answer: bad field");
  // rfind() with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(failure("garbage").rfind("kernel error [EPROTO]", 0), 0u);
  // A sidecar that passed such answers on: the client checks them too.
  const struct {
    // `error` is only the start of the message, because the parse failure goes on with further
    // text. A status of 1000 is read and then fails the status check; 70000 does not fit 16 bits
    // and fails in the parse.
    std::string json, error;
  } passed_on[] = {
      {R"({"status":99,"headers":[],"body":""})", "fetch: invalid response status code"},
      {R"({"status":1000,"headers":[],"body":""})", "fetch: invalid response status code"},
      {R"({"status":70000,"headers":[],"body":""})", "parsing vm_fetch response json: "},
      {R"({"status":200,"headers":[["bad name","v"]],"body":""})", "building fetch response: invalid HTTP header \"bad name\""},
  };
  int pool = 0;
  for (const auto& c : passed_on) {
    // Each case uses a pool name of its own, so it gets a sidecar started with its own reply and
    // not the one from the case before.
    Korvane odd = vms_.emplace_back(
        create(config({{"KORVANE_DEV_SIDECAR_FETCH_REPLY", c.json}}, "odd-" + std::to_string(pool++))));
    auto r = run(runtime_, odd.fetch(80, HttpRequest{}));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.json << ": " << r.error().message();
  }

  auto closed = run(runtime_, vm.fetch(1, HttpRequest{}));  // nothing listens on port 1
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().client_error()->as<ClientError::Kernel>()->code, "ECONNREFUSED");
}

TEST_F(Fetch, LimitsFollowTheNegotiatedFrameSize) {
  LoopbackHttpServer server([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n");
  });
  Korvane vm = up({{"KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES", "4096"}}, {server.port()});
  // Every number below is computed from 4096, so the test stops here if another limit was
  // negotiated.
  ASSERT_EQ(vm.fetch_buffer_limit(), 4096u);
  auto message = [&](HttpRequest request) {
    auto r = run(runtime_, vm.fetch(server.port(), std::move(request)));
    return r ? std::string("ok") : r.error().message();
  };
  // A path of exactly the limit passes its own check and fails the total.
  EXPECT_EQ(message({"GET", "/" + std::string(4095, 'p'), {}, ""}),
            "sidecar error: fetch request payload is 4101 bytes, limit is 4096");
  // One slash and 4096 letters make 4097, refused by the path's own check. The case before has a
  // path of 4096 and fails later, on the sum with method and headers: 3 + 4096 + 2 = 4101.
  EXPECT_EQ(message({"GET", "/" + std::string(4096, 'p'), {}, ""}),
            "sidecar error: fetch request path is 4097 bytes, limit is 4096");
  // Name and value are 1 + 4095 = 4096 bytes and pass; the JSON form adds seven characters of
  // braces, quotes and colon, which gives 4103.
  EXPECT_EQ(message({"GET", "/", {{"h", std::string(4095, 'v')}}, ""}),
            "sidecar error: fetch request headers json is 4103 bytes, limit is 4096");
  // Here the raw size, 1 + 4096, is already too large, and that check comes before the one on the
  // JSON.
  EXPECT_EQ(message({"GET", "/", {{"h", std::string(4096, 'v')}}, ""}),
            "sidecar error: fetch request headers is 4097 bytes, limit is 4096");
  EXPECT_EQ(message({"POST", "/", {}, std::string(4097, 'b')}),
            "sidecar error: fetch request body is 4097 bytes, limit is 4096");
  // 3500 bytes pass as a raw body, but Base64 turns them into 1167 groups of four characters, 4668
  // in all.
  EXPECT_EQ(message({"POST", "/", {}, std::string(3500, 'b')}),
            "sidecar error: fetch request body text is 4668 bytes, limit is 4096");
  // 3069 bytes encode to 1023 groups, 4092 characters, which pass alone. Method, path and empty
  // headers add 3 + 1 + 2, so the total is 4098.
  EXPECT_EQ(message({"PUT", "/", {}, std::string(3069, 'b')}),
            "sidecar error: fetch request payload is 4098 bytes, limit is 4096");
}

TEST_F(Fetch, UnexpectedAndRejectedReplies) {
  // The setting makes the sidecar answer a fetch with a reply of another type. The client must
  // report it as an error that shows the whole reply, not try to read it as an answer.
  Korvane wrong = up({{"KORVANE_DEV_SIDECAR_WRONG_REPLY", "VmFetchRequest"}});
  auto r = run(runtime_, wrong.fetch(80, HttpRequest{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "sidecar error: fetch: unexpected response VmDisposedResponse(VmDisposedResponse { vm_id: \"wrong-reply\" })");
}

}  // namespace
}  // namespace korvane::client::testing
