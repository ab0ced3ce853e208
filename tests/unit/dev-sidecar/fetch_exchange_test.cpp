// The dev sidecar's fetch exchange, bytes in and out: what it sends, and how
// it reads interim answers, chunked and close-delimited bodies, trailers and
// answers that are too large or not HTTP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fetch/guest_fetch.hpp"
#include "util/base64.hpp"

namespace korvane::devsidecar {
namespace {

using namespace protocol;
using Json = nlohmann::json;

// What one run of an exchange gave. done is what feed reported, that the answer is complete. It
// stays false for an answer that only the server's close can end, and for such a run the answer
// comes from end_of_input.
struct Fed {
  bool done = false;
  std::optional<ResponsePayload> answer;
};

// Feeds `answer` byte by byte when `split`, so every parse boundary is crossed.
Fed run(const VmFetchRequest& request, std::string_view answer, bool close_after, bool split = false,
        std::size_t max_bytes = 1 << 20) {
  FetchExchange exchange(request, max_bytes);
  // Taken first, as in a real exchange, where the request goes out before any answer is read.
  EXPECT_TRUE(exchange.take_request());
  Fed fed;
  if (split) {
    // Stops at the byte that completes the answer, so nothing is fed to an exchange that has
    // finished.
    for (char c : answer)
      if ((fed.done = exchange.feed(std::string_view(&c, 1)))) break;
  } else {
    fed.done = exchange.feed(answer);
  }
  // The close counts only while the answer is still open. It then either ends a body that has no
  // declared length or turns an unfinished answer into an error.
  if (!fed.done && close_after) exchange.end_of_input();
  fed.answer = exchange.take_answer();
  return fed;
}

// Yields a string when there is no response and the parsed object when there is one. Callers check
// is_object first and, on a failure, print the string that gives the reason.
Json answer_json(const Fed& fed) {
  if (!fed.answer) return "no answer";
  if (const auto* r = std::get_if<RejectedResponse>(&*fed.answer)) return "! " + r->code + ": " + r->message;
  return Json::parse(std::get<VmFetchResponse>(*fed.answer).response_json);
}

std::string body_of(const Json& j) {
  const auto bytes = util::base64_decode(j.at("body").get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "not base64";
}

// The fields are port, method, path, the headers as JSON text and an optional Base64 body, absent
// here.
const VmFetchRequest get{8000, "GET", "/p?q=1", R"({"Accept": "text/plain"})", {}};

TEST(FetchExchange, TheRequestIsOneHttp11MessageThatClosesTheConnection) {
  // The caller's Connection and Content-Length contradict what the exchange has to send. Its 9
  // must give way to 4, the length of the decoded body, in which the NUL counts as a byte.
  VmFetchRequest post{8000, "POST", "/up", R"({"X-A": "1", "Connection": "keep-alive", "Content-Length": "9"})",
                      util::base64_encode(std::string_view("hi\0x", 4))};
  FetchExchange exchange(post, 1000);
  const auto bytes = exchange.take_request();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->starts_with("POST /up HTTP/1.1\r\n")) << *bytes;
  EXPECT_NE(bytes->find("X-A: 1\r\n"), std::string::npos);
  EXPECT_NE(bytes->find("Host: 127.0.0.1:8000\r\n"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find("Content-Length: 4\r\n"), std::string::npos) << *bytes;  // ours, not the caller's
  EXPECT_NE(bytes->find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(bytes->find("keep-alive"), std::string::npos);
  // The explicit 8 covers the four characters that end the head and the four of the body, and
  // keeps the NUL in the comparison.
  EXPECT_TRUE(bytes->ends_with(std::string("\r\n\r\nhi\0x", 8)));

  // The line breaks in the first two would add a header line of the caller's making. The others
  // have headers that aren't an object and a body that can't be decoded. All are refused by
  // take_request, before there are any bytes to send.
  for (const VmFetchRequest& bad : {VmFetchRequest{80, "GET", "/a\r\nX: y", "{}", {}},
                                    VmFetchRequest{80, "GET", "/", R"({"X": "a\r\nInjected: 1"})", {}},
                                    VmFetchRequest{80, "GET", "/", "[]", {}},
                                    VmFetchRequest{80, "GET", "/", "{}", std::string("not base64!")}}) {
    FetchExchange refused(bad, 1000);
    const auto r = refused.take_request();
    // The message may dereference r because it is evaluated only when the assertion fails, which
    // is when r holds a value.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().code, "EINVAL");
  }
}

TEST(FetchExchange, AnswersAreReadWhateverTheirFraming) {
  // Only the last case needs the close. The others must finish on their own framing while the
  // connection is still open.
  const struct {
    std::string what, bytes;
    bool close_after;
    int status;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 201 Made\r\nContent-Length: 2\r\nX-Twice: 1\r\nx-twice: 2\r\n\r\nhi", false, 201, "hi"},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, 200, "ok"},
      {"103 early hints", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", false, 204,
       ""},
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n", false,
       200, "abcde"},
      {"until the server closes", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "all of it"},
  };
  for (const auto& c : cases)
    for (const bool split : {false, true}) {
      const auto fed = run(get, c.bytes, c.close_after, split);
      const auto j = answer_json(fed);
      ASSERT_TRUE(j.is_object()) << c.what << ": " << j;
      EXPECT_EQ(j["status"], c.status) << c.what;
      EXPECT_EQ(body_of(j), c.body) << c.what;
      for (const auto& h : j["headers"]) {
        EXPECT_NE(h[0], "transfer-encoding") << c.what;  // the body is decoded already
        EXPECT_NE(h[0], "x-trailer") << c.what;
      }
    }
  const auto j = answer_json(run(get, cases[0].bytes, false));
  EXPECT_EQ(j["statusText"], "Made");
  // Names are lowercased, and a repeated header keeps each of its values as a separate pair in the
  // order of arrival.
  EXPECT_EQ(j["headers"].dump(), R"([["content-length","2"],["x-twice","1"],["x-twice","2"]])");
}

TEST(FetchExchange, FaultsOfTheServerAreRejections) {
  const struct {
    std::string what, bytes;
    bool close_after;
    std::size_t max_bytes;
    std::string error;
  } cases[] = {
      {"no answer", "", true, 1000, "! EPROTO: the guest server closed the connection without answering"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", true, 1000, "! EPROTO: not an HTTP answer: bad version"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 1000,
       "! EPROTO: not a whole HTTP answer: partial message"},
      {"only an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", true, 1000,
       "! EPROTO: the guest server closed the connection without answering"},
      {"declared too large", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n", false, 4096,
       "! EFBIG: the guest server's answer is too large"},
      {"too large as it comes", "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'x'), false, 4096,
       "! EFBIG: the guest server's answer is too large"},
  };
  // With a limit of 4096, a declared length of 5000 is rejected from the head alone, before any
  // body. Without a length, the rejection comes from the 5000 bytes themselves. Neither case waits
  // for the server to close.
  for (const auto& c : cases) EXPECT_EQ(answer_json(run(get, c.bytes, c.close_after, false, c.max_bytes)), c.error) << c.what;
}

TEST(FetchExchange, AHeadAnswerHasNoBody) {
  const VmFetchRequest head{8000, "HEAD", "/", "{}", {}};
  // The connection stays open and no body follows. An exchange that waited for the declared 1234
  // bytes would give "no answer" here instead of an object.
  const auto j = answer_json(run(head, "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", false));
  ASSERT_TRUE(j.is_object()) << j;
  EXPECT_EQ(body_of(j), "");
}

}  // namespace
}  // namespace korvane::devsidecar
