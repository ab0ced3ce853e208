// The dev host's HTTP front over the real plug-in: actions as JSON, the
// broadcast feed across an instance's end and restart, preview forwarding,
// the front's own refusals, and how it holds against hostile clients (deep
// JSON, bad framing, slow or many connections, bytes that are not UTF-8) and
// over many sleep/wake cycles. Holds whichever worker the plug-in has.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "actor-plugin-abi/owned_buf.hpp"
#include "dev_host.hpp"
#include "engine_json.hpp"
#include "http_front.hpp"
#include "support/eventually.hpp"

namespace korvane::devhost {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;

struct Answer {
  unsigned status = 0;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = std::filesystem::temp_directory_path() / ("korvane-front-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data_dir_);
    auto host = DevHost::open(KORVANE_PLUGIN_PATH, {data_dir_, 0, 2});
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    auto factory = host_->new_factory(R"({"mounts": []})", "/nonexistent/sidecar");
    ASSERT_TRUE(factory) << factory.error();
    factory_ = *factory;
    serve({"127.0.0.1", 0, std::chrono::seconds(20)});
  }

  // Replaces the front with one of these options.
  void serve(FrontOptions options) {
    if (front_) front_->stop();
    front_ = std::make_unique<HttpFront>(*host_, factory_, std::move(options));
    auto port = front_->start();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }

  void TearDown() override {
    front_->stop();
    host_->shutdown_plugin();
    EXPECT_EQ(host_->check(), std::vector<std::string>{});
    front_.reset();
    host_.reset();
    std::filesystem::remove_all(data_dir_);
  }

  void connect(beast::tcp_stream& stream) {
    stream.expires_after(std::chrono::seconds(20));
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  }

  // Sends `bytes` as they are and reads until the server closes or
  // `limit` passes; the status of the answer, 0 for none.
  struct RawAnswer {
    unsigned status = 0;
    std::string text;
    bool closed = false;  // the server closed the connection within the limit
  };
  RawAnswer raw(std::string_view bytes, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    beast::tcp_stream stream(io_);
    connect(stream);
    beast::error_code ec;
    asio::write(stream, asio::buffer(bytes), ec);
    return read_raw(stream, limit);
  }
  // One read, bounded (a stream's time-out holds for asynchronous reads only).
  std::size_t read_some_for(beast::tcp_stream& stream, asio::mutable_buffer buf, std::chrono::milliseconds limit,
                            beast::error_code& ec) {
    std::size_t got = 0;
    stream.expires_after(limit);
    stream.async_read_some(buf, [&](beast::error_code e, std::size_t n) {
      ec = e;
      got = n;
    });
    io_.restart();
    io_.run();
    return got;
  }

  RawAnswer read_raw(beast::tcp_stream& stream, std::chrono::milliseconds limit) {
    RawAnswer got;
    char chunk[4096];
    beast::error_code ec;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const auto n = read_some_for(stream, asio::buffer(chunk), std::max(left, std::chrono::milliseconds(1)), ec);
      got.text.append(chunk, n);
      if (ec) {
        got.closed = ec != beast::error::timeout;
        break;
      }
    }
    if (got.text.starts_with("HTTP/1.1 ") && got.text.size() >= 12) got.status = std::stoul(got.text.substr(9, 3));
    return got;
  }

  Answer call(http::verb verb, std::string target, std::string body = {}) {
    beast::tcp_stream stream(io_);
    connect(stream);
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return {res.result_int(), res.body()};
  }

  // Broadcasts as the plug-in would, through the instance's own table.
  static void broadcast(HostInstance& actor, std::string_view name, const Bytes& payload) {
    const OwnedBuf n = abi::owned_buf::from_text(name);
    const OwnedBuf p = abi::owned_buf::from_vec(payload);
    actor.table().broadcast(actor.table().ctx, &n, &p);
  }

  // Reads the feed until `want` has arrived.
  bool read_until(beast::tcp_stream& feed, std::string& seen, std::string_view want) {
    char chunk[512];
    beast::error_code ec;
    while (seen.find(want) == std::string::npos) {
      const auto n = read_some_for(feed, asio::buffer(chunk), std::chrono::seconds(20), ec);
      if (ec) return false;
      seen.append(chunk, n);
    }
    return true;
  }

  asio::io_context io_;
  std::filesystem::path data_dir_;
  std::unique_ptr<DevHost> host_;
  BreltActorFactory* factory_ = nullptr;
  std::unique_ptr<HttpFront> front_;
  std::uint16_t port_ = 0;
};

TEST_F(Front, ActionRepliesAreTheActorsOwnAsJson) {
  const auto got = call(http::verb::post, "/actors/a1/actions/listMounts", "[]");
  HostInstance* actor = front_->actor("a1");
  ASSERT_NE(actor, nullptr);
  EXPECT_TRUE(actor->records().replies.empty());  // handed on, not kept
  // The same action on an instance that keeps its record.
  auto& kept = host_->run(factory_, "a1-kept");
  kept.push_action(1, "listMounts", action_args(Json::array()).value());
  const auto reply = kept.wait_reply(1);
  ASSERT_TRUE(reply);
  if (reply->ok) {
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.json(), (Json{{"ok", payload_json(reply->bytes)}}));
  } else {
    EXPECT_EQ(got.status, 422u);
    EXPECT_EQ(got.json(), (Json{{"error", reply->text()}}));
  }
  kept.cancel();
  EXPECT_TRUE(kept.wait_exit());
  // The arguments reach the actor as CBOR: a malformed payload is the actor's to refuse.
  const auto args = call(http::verb::post, "/actors/a1/actions/readFile", R"(["/x", 1, null, {"k": [true]}])");
  EXPECT_TRUE(args.status == 200u || args.status == 422u) << args.status;
  EXPECT_TRUE(args.json().is_object());
}

TEST_F(Front, RefusalsOfTheFrontItself) {
  const struct {
    http::verb verb;
    std::string target, body;
    unsigned status;
  } cases[] = {
      {http::verb::post, "/actors/a1/actions/listMounts", "[1,", 400},
      {http::verb::post, "/actors/a1/actions/listMounts", R"({"not": "an array"})", 400},
      {http::verb::post, "/actors/..%2F/actions/listMounts", "[]", 400},
      {http::verb::post, "/actors/.hidden/actions/listMounts", "[]", 400},
      {http::verb::get, "/actors/a1/actions/listMounts", "", 405},
      {http::verb::post, "/actors/a1/nothing", "", 404},
      {http::verb::get, "/elsewhere", "", 404},
      {http::verb::post, "/actors/a1/sleep", "", 200},  // not running: nothing to put away
  };
  for (const auto& c : cases) {
    const auto got = call(c.verb, c.target, c.body);
    EXPECT_EQ(got.status, c.status) << c.target << " " << c.body;
    EXPECT_TRUE(got.json().is_object()) << got.body;
  }
  EXPECT_EQ(front_->actor("a1"), nullptr);  // refused requests start no actor
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / ".hidden.sqlite3"));
}

TEST_F(Front, PreviewRequestsAreForwardedAsHttpEvents) {
  const auto got = call(http::verb::get, "/actors/p1/preview/no-such-token/index.html?x=1");
  EXPECT_EQ(got.status, 404u);  // no such token, and no VM: the actor's own answer
  EXPECT_NE(front_->actor("p1"), nullptr);
}

TEST_F(Front, TheFeedFollowsTheActorAcrossSleep) {
  ASSERT_TRUE(call(http::verb::post, "/actors/f1/actions/listMounts", "[]").json().is_object());
  HostInstance* first = front_->actor("f1");
  ASSERT_NE(first, nullptr);

  beast::tcp_stream feed(io_);
  connect(feed);
  http::request<http::empty_body> req{http::verb::get, "/actors/f1/events", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(feed, req);
  std::string seen;
  ASSERT_TRUE(read_until(feed, seen, "\r\n\r\n"));
  EXPECT_NE(seen.find("text/event-stream"), std::string::npos) << seen;

  broadcast(*first, "greeting", {0x81, 0x65, 'h', 'e', 'l', 'l', 'o'});  // ["hello"]
  EXPECT_TRUE(read_until(feed, seen, "event: greeting\ndata: \"hello\"\n\n")) << seen;

  const auto slept = call(http::verb::post, "/actors/f1/sleep");
  EXPECT_EQ(slept.status, 200u) << slept.body;
  EXPECT_EQ(slept.json().value("instance", ""), "ended");
  EXPECT_EQ(front_->actor("f1"), nullptr);  // and `first` is freed once it has wound down

  ASSERT_TRUE(call(http::verb::post, "/actors/f1/actions/listMounts", "[]").json().is_object());
  HostInstance* second = front_->actor("f1");
  ASSERT_NE(second, nullptr);  // a fresh instance on the same database file
  broadcast(*second, "again", {0x81, 0xa1, 0x61, 'n', 0x02});  // [{"n": 2}]
  EXPECT_TRUE(read_until(feed, seen, "event: again\ndata: {\"n\":2}\n\n")) << seen;
}

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Polls (bounded) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return korvane::testing::eventually(std::move(pred), limit);
}

TEST_F(Front, NestingBeyondTheLimitIsRefusedBeforeConversion) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto deep = call(http::verb::post, "/actors/d1/actions/listMounts", nested(60000));
  EXPECT_EQ(deep.status, 400u);
  EXPECT_EQ(deep.json(), (Json{{"error", "the body nests deeper than 128 levels"}}));
  // Brackets inside strings do not count; the limit itself passes.
  EXPECT_EQ(call(http::verb::post, "/actors/d1/actions/listMounts", "[\"" + std::string(300, '[') + "\"]").status,
            422u);
  EXPECT_EQ(call(http::verb::post, "/actors/d1/actions/listMounts", nested(128)).status, 422u);
  EXPECT_EQ(call(http::verb::post, "/actors/d1/actions/listMounts", nested(129)).status, 400u);
}

// Each of these once closed the connection without a word.
TEST_F(Front, BadFramingIsAnsweredWithAStatus) {
  const std::string head = "POST /actors/a1/actions/listMounts HTTP/1.1\r\nHost: x\r\n";
  const struct {
    std::string what, request;
    unsigned status;
  } cases[] = {
      {"over the body cap", head + "Content-Length: 16777217\r\n\r\n", 413},
      {"2^63", head + "Content-Length: 9223372036854775808\r\n\r\n", 413},
      {"beyond 64 bits", head + "Content-Length: 18446744073709551616\r\n\r\n", 400},
      {"a chunk over the cap", head + "Transfer-Encoding: chunked\r\n\r\n1000001\r\n", 413},
      {"headers over 8 KB", head + "X-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"length and chunked", head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n[]", 400},
  };
  for (const auto& c : cases) {
    const auto got = raw(c.request);
    EXPECT_EQ(got.status, c.status) << c.what << "\n" << got.text;
    EXPECT_TRUE(got.closed) << c.what;
  }
  EXPECT_EQ(front_->actor("a1"), nullptr);
}

TEST_F(Front, SlowClientsAreCutOff) {
  serve({.reply_timeout = std::chrono::seconds(20),
         .header_timeout = std::chrono::milliseconds(300),
         .body_timeout = std::chrono::milliseconds(300)});
  for (const std::string_view sent : {"", "POST /actors/a1/actions/listMounts HTTP/1.1\r\nHost:",
                                      "POST /actors/a1/actions/listMounts HTTP/1.1\r\nHost: x\r\n"
                                      "Content-Length: 10\r\n\r\n[1,"}) {
    const auto got = raw(sent, std::chrono::seconds(5));
    EXPECT_TRUE(got.closed) << sent;
    EXPECT_EQ(got.text, "") << sent;
  }
  EXPECT_EQ(front_->actor("a1"), nullptr);
}

TEST_F(Front, ConnectionsBeyondTheCapAre503AndNoneHoldsAThread) {
  serve({.reply_timeout = std::chrono::seconds(20), .max_connections = 40});
  const auto threads_before = count_entries("/proc/self/task");
  std::vector<std::unique_ptr<beast::tcp_stream>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<beast::tcp_stream>(io_));
    connect(*idle.back());
  }
  const auto over = raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(5));
  EXPECT_EQ(over.status, 503u) << over.text;
  EXPECT_LE(count_entries("/proc/self/task"), threads_before + 2);
  idle.clear();  // their places free up as the front sees them go
  EXPECT_TRUE(eventually([&] { return call(http::verb::get, "/").status == 200u; }));
}

TEST_F(Front, ServedInstancesKeepNothingAndAreFreedOnceEnded) {
  const auto cycle = [&] {
    EXPECT_TRUE(call(http::verb::post, "/actors/c1/actions/listMounts", "[]").json().is_object());
    EXPECT_EQ(call(http::verb::post, "/actors/c1/sleep").json().value("instance", ""), "ended");
  };
  cycle();
  ASSERT_TRUE(eventually([&] { return host_->reclaim_finished() == 0; }));
  const auto fds_before = count_entries("/proc/self/fd");
  for (int i = 0; i < 12; ++i) cycle();
  // Every instance's database handle closes once it has wound down.
  EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") <= fds_before; }))
      << count_entries("/proc/self/fd") << " descriptors, " << fds_before << " before";
  EXPECT_TRUE(call(http::verb::post, "/actors/c1/actions/listMounts", "[]").json().is_object());
  const auto rec = front_->actor("c1")->records();
  EXPECT_TRUE(rec.replies.empty() && rec.calls.empty() && rec.broadcasts.empty());
  EXPECT_LE(rec.logs.size(), served_log_lines);
}

// Request texts reach the actor as text: bytes that are not UTF-8 stop in the front.
TEST_F(Front, RequestsThatAreNotUtf8AreRefusedInTheFront) {
  for (const std::string request : {"GET /actors/p1/preview/tok/\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n",
                                    "GET /actors/p1/preview/tok/ HTTP/1.1\r\nHost: x\r\nX-Name: caf\xe9\r\n\r\n"}) {
    const auto got = raw(request);
    EXPECT_EQ(got.status, 400u) << got.text;
    EXPECT_NE(got.text.find("is not UTF-8"), std::string::npos) << got.text;
  }
  EXPECT_EQ(front_->actor("p1"), nullptr);  // none reached an actor
  const auto fine = raw("GET /actors/p1/preview/tok/caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fine.status, 404u) << fine.text;  // unknown token, answered by the actor
}

}  // namespace
}  // namespace korvane::devhost
