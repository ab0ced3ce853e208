// The dev host's HTTP front over the real plug-in: actions as JSON, the
// broadcast feed across an instance's end and restart, preview forwarding,
// the front's own refusals, and how it holds against hostile clients (deep
// JSON, bad framing, slow or many connections, bytes that are not UTF-8) and
// over many sleep/wake cycles. Holds whichever worker the plug-in has.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "actor-plugin-abi/owned_buf.hpp"
#include "actor_db.hpp"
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

// `json()` parses without throwing: a body that is not JSON gives a discarded value, for which
// `is_object()` is false. Calling `value()` on such a result does throw, which fails the test just
// as well.
struct Answer {
  unsigned status = 0;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Gives each test a data directory, a host with the real plug-in and a running front of its own.
// Tests that need other limits or a VM call `serve` or `serve_with_vms` first, which puts a new
// front on the same host. Requests go over real loopback sockets, while `front_->actor()` looks at
// the same instances from inside.
class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = std::filesystem::temp_directory_path() / ("korvane-front-" + std::to_string(::getpid()));
    // An earlier run with the same process id may have left databases here, and actors would start
    // with their rows.
    std::filesystem::remove_all(data_dir_);
    auto host = DevHost::open(KORVANE_PLUGIN_PATH, {data_dir_, 0, 2});
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    // The sidecar path does not exist, yet making the factory must succeed: actors start without a
    // VM, and only what needs one fails.
    auto factory = host_->new_factory(R"({"mounts": []})", "/nonexistent/sidecar");
    ASSERT_TRUE(factory) << factory.error();
    factory_ = *factory;
    serve({"127.0.0.1", 0, std::chrono::seconds(20)});
  }

  // Replaces the front with one of these options.
  void serve(FrontOptions options) {
    // SetUp has already started a front, so it is stopped before its replacement is built. Port 0
    // lets the system pick a free port, which is why `port_` has to be read again after each
    // start.
    if (front_) front_->stop();
    front_ = std::make_unique<HttpFront>(*host_, factory_, std::move(options));
    auto port = front_->start();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }
  // The same, for actors that bring up a VM on the dev sidecar.
  void serve_with_vms(FrontOptions options = {"127.0.0.1", 0, std::chrono::seconds(20)}) {
    if (front_) front_->stop();
    // This factory is used by the new front alone; `factory_` still names the one without a VM.
    auto factory = host_->new_factory(R"({"mounts": []})", KORVANE_DEV_SIDECAR_PATH);
    ASSERT_TRUE(factory) << factory.error();
    front_ = std::make_unique<HttpFront>(*host_, *factory, std::move(options));
    auto port = front_->start();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }

  void TearDown() override {
    // The order matters: the front stops taking requests before the plug-in shuts down, and
    // `check()` reads the host's findings only after that. The front was built on `*host_`, so it
    // is destroyed first.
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
  // Sends text that an HTTP library would not produce, such as contradictory lengths or half a
  // header. The write's error is dropped because the server may answer and close before it has
  // taken all the bytes; the answer is what counts.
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
    // `run()` returns once no work is left and leaves the context stopped, so without `restart()`
    // the next read would return at once with nothing. Since `run()` comes back only after the
    // handler has run, the handler can safely hold references to these locals.
    io_.restart();
    io_.run();
    return got;
  }

  // Collects everything up to the server's close or one overall deadline, however many reads that
  // takes.
  RawAnswer read_raw(beast::tcp_stream& stream, std::chrono::milliseconds limit) {
    RawAnswer got;
    char chunk[4096];
    beast::error_code ec;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The time left may already be zero or negative; at least 1 ms is given so that the read
      // ends with a time-out, which leaves the loop.
      const auto n = read_some_for(stream, asio::buffer(chunk), std::max(left, std::chrono::milliseconds(1)), ec);
      got.text.append(chunk, n);
      if (ec) {
        // An end of stream or a reset both count as closed; only our own time-out does not.
        got.closed = ec != beast::error::timeout;
        break;
      }
    }
    // "HTTP/1.1 " is 9 characters long, so the status takes positions 9 to 11 and at least 12
    // characters are needed: "HTTP/1.1 413 ..." gives 413. Anything else leaves 0.
    if (got.text.starts_with("HTTP/1.1 ") && got.text.size() >= 12) got.status = std::stoul(got.text.substr(9, 3));
    return got;
  }

  // One request on a connection of its own, which closes on return. Network errors throw and so
  // fail the test. `prepare_payload` sets the Content-Length from the body, so the body must be in
  // place before it.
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
    // The search covers all that was read so far, so a text split over two reads is still found.
    // It also means that text already in `seen` matches at once: each event a test waits for must
    // differ from the earlier ones.
    while (seen.find(want) == std::string::npos) {
      const auto n = read_some_for(feed, asio::buffer(chunk), std::chrono::seconds(20), ec);
      if (ec) return false;
      seen.append(chunk, n);
    }
    return true;
  }

  // Subscribes `feed` to an actor's broadcasts; `seen` gets the answer's head.
  bool open_feed(beast::tcp_stream& feed, const std::string& actor, std::string& seen) {
    connect(feed);
    http::request<http::empty_body> req{http::verb::get, "/actors/" + actor + "/events", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(feed, req);
    // Waiting for the blank line that ends the header means a test broadcasts only after the front
    // has answered the subscription. Bytes read past the header stay in `seen` for the next
    // search.
    return read_until(feed, seen, "\r\n\r\n");
  }

  // Run only inside `read_some_for`, on the test's own thread; the other socket calls here block.
  asio::io_context io_;
  std::filesystem::path data_dir_;
  std::unique_ptr<DevHost> host_;
  BreltActorFactory* factory_ = nullptr;
  std::unique_ptr<HttpFront> front_;
  std::uint16_t port_ = 0;
};

TEST_F(Front, ActionRepliesAreTheActorsOwnAsJson) {
  // The answer may be a success or an error depending on the worker, so the test does not fix it
  // but compares it with what a second instance says.
  const auto got = call(http::verb::post, "/actors/a1/actions/listMounts", "[]");
  HostInstance* actor = front_->actor("a1");
  ASSERT_NE(actor, nullptr);
  EXPECT_TRUE(actor->records().replies.empty());  // handed on, not kept
  // The same action on an instance that keeps its record.
  auto& kept = host_->run(factory_, "a1-kept");
  // The 1 is the request's id, by which `wait_reply(1)` finds the reply.
  kept.push_action(1, "listMounts", action_args(Json::array()).value());
  const auto reply = kept.wait_reply(1);
  ASSERT_TRUE(reply);
  // The front's mapping: a success becomes 200 with the value under "ok", and an actor's failure
  // becomes 422 with its text under "error".
  if (reply->ok) {
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.json(), (Json{{"ok", payload_json(reply->bytes)}}));
  } else {
    EXPECT_EQ(got.status, 422u);
    EXPECT_EQ(got.json(), (Json{{"error", reply->text()}}));
  }
  // This instance was started through the host and not through the front, so the test ends it
  // itself.
  kept.cancel();
  EXPECT_TRUE(kept.wait_exit());
  // The arguments reach the actor as CBOR: a malformed payload is the actor's to refuse.
  const auto args = call(http::verb::post, "/actors/a1/actions/readFile", R"(["/x", 1, null, {"k": [true]}])");
  EXPECT_TRUE(args.status == 200u || args.status == 422u) << args.status;
  EXPECT_TRUE(args.json().is_object());
}

TEST_F(Front, RefusalsOfTheFrontItself) {
  // The first body is cut short and the second is valid JSON but no array. The next two targets
  // carry names that must not become file names: one hides a slash as %2F, the other starts with a
  // dot. Then come a wrong method and unknown routes.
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
    // Refusals are JSON objects too, so a client can parse them the same way as replies.
    EXPECT_TRUE(got.json().is_object()) << got.body;
  }
  EXPECT_EQ(front_->actor("a1"), nullptr);  // refused requests start no actor
  // An actor's database is named after it, as "x1.sqlite3" is for x1, so this file would show that
  // the name had got through.
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / ".hidden.sqlite3"));
}

TEST_F(Front, PreviewRequestsAreForwardedAsHttpEvents) {
  const auto got = call(http::verb::get, "/actors/p1/preview/no-such-token/index.html?x=1");
  EXPECT_EQ(got.status, 404u);  // no such token, and no VM: the actor's own answer
  // The front's own 404 starts no actor, so a running p1 shows that this one came from the actor.
  EXPECT_NE(front_->actor("p1"), nullptr);
}

TEST_F(Front, TheFeedFollowsTheActorAcrossSleep) {
  ASSERT_TRUE(call(http::verb::post, "/actors/f1/actions/listMounts", "[]").json().is_object());
  // Valid only until the sleep below; the pointer is not used after that.
  HostInstance* first = front_->actor("f1");
  ASSERT_NE(first, nullptr);

  beast::tcp_stream feed(io_);
  std::string seen;
  ASSERT_TRUE(open_feed(feed, "f1", seen));
  EXPECT_NE(seen.find("text/event-stream"), std::string::npos) << seen;

  // In CBOR, 0x81 opens an array of one item and 0x65 a text of five bytes.
  broadcast(*first, "greeting", {0x81, 0x65, 'h', 'e', 'l', 'l', 'o'});  // ["hello"]
  EXPECT_TRUE(read_until(feed, seen, "event: greeting\ndata: [\"hello\"]\n\n")) << seen;

  // The feed stays open through this: the same connection and the same `seen` are used after the
  // restart, without subscribing again.
  const auto slept = call(http::verb::post, "/actors/f1/sleep");
  EXPECT_EQ(slept.status, 200u) << slept.body;
  EXPECT_EQ(slept.json().value("instance", ""), "ended");
  EXPECT_EQ(front_->actor("f1"), nullptr);  // and `first` is freed once it has wound down

  ASSERT_TRUE(call(http::verb::post, "/actors/f1/actions/listMounts", "[]").json().is_object());
  HostInstance* second = front_->actor("f1");
  ASSERT_NE(second, nullptr);  // a fresh instance on the same database file
  // 0xa1 is a map with one pair, 0x61 a text of one byte and 0x02 the number 2.
  broadcast(*second, "again", {0x81, 0xa1, 0x61, 'n', 0x02});  // [{"n": 2}]
  EXPECT_TRUE(read_until(feed, seen, "event: again\ndata: [{\"n\":2}]\n\n")) << seen;
}

// Counts the threads in /proc/self/task or the open descriptors in /proc/self/fd, leaving out
// names that start with a dot. The descriptor that `opendir` itself uses is in each count of the
// latter, so it cancels out when two are compared. A directory that cannot be opened counts as 0.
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
  // `nested(3)` is "[[[]]]": valid JSON whose only unusual trait is its depth.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // These 120000 bytes are far below the body cap, so only the depth can be the reason for the
  // refusal.
  const auto deep = call(http::verb::post, "/actors/d1/actions/listMounts", nested(60000));
  EXPECT_EQ(deep.status, 400u);
  EXPECT_EQ(deep.json(), (Json{{"error", "the body nests deeper than 128 levels"}}));
  // Brackets inside strings do not count; the limit itself passes.
  EXPECT_EQ(call(http::verb::post, "/actors/d1/actions/listMounts", "[\"" + std::string(300, '[') + "\"]").status,
            422u);
  // 422 is the status of an actor's own error, so the body got past the front; one level more
  // gives the front's 400.
  EXPECT_EQ(call(http::verb::post, "/actors/d1/actions/listMounts", nested(128)).status, 422u);
  EXPECT_EQ(call(http::verb::post, "/actors/d1/actions/listMounts", nested(129)).status, 400u);
}

// Each of these once closed the connection without a word.
TEST_F(Front, BadFramingIsAnsweredWithAStatus) {
  // The cases add their framing headers to this and end the header themselves.
  const std::string head = "POST /actors/a1/actions/listMounts HTTP/1.1\r\nHost: x\r\n";
  // 16777217 is 16 MiB plus one byte, and the chunk size 1000001 is the same number in
  // hexadecimal. 2^63 still fits an unsigned 64-bit number and is merely too large, hence 413;
  // 2^64 does not fit and is malformed, hence 400.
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
      // Codings the front cannot read would pass on bytes it has not decoded.
      {"a coding like chunked", head + "Transfer-Encoding: xchunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n", 501},
      {"chunked, then another", head + "Transfer-Encoding: chunked, identity\r\n\r\n[]", 501},
      {"another, then chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    const auto got = raw(c.request);
    EXPECT_EQ(got.status, c.status) << c.what << "\n" << got.text;
    // Once the framing is in doubt, nobody can tell where the next request would begin, so the
    // connection must not be reused.
    EXPECT_TRUE(got.closed) << c.what;
  }
  EXPECT_EQ(front_->actor("a1"), nullptr);
}

// A trailer is not a header: here a "Connection: close" among them would
// end a connection that the client keeps.
TEST_F(Front, TrailersStayOutOfTheRequestsHeader) {
  // `createSignedPreviewUrl` has to succeed below, which takes actors with a VM.
  serve_with_vms();
  beast::tcp_stream stream(io_);
  connect(stream);
  // The chunk size "a" is 10, the length of "[3000, 60]". The trailer follows the empty last
  // chunk.
  const std::string chunked =
      "POST /actors/t1/actions/createSignedPreviewUrl HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n[3000, 60]\r\n0\r\nConnection: close\r\n\r\n";
  asio::write(stream, asio::buffer(chunked));
  // Shared by both reads, since one may take in bytes that belong to the next answer.
  beast::flat_buffer buf;
  // The first round reads the reply to the chunked request and sends a GET on the same connection.
  // The second reads the answer to that GET, which arrives only if the connection was really kept.
  for (int i = 0; i < 2; ++i) {
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    EXPECT_TRUE(res.keep_alive());
    http::request<http::string_body> again{http::verb::get, "/", 11};
    again.set(http::field::host, "x");
    beast::error_code ec;
    http::write(stream, again, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
}

TEST_F(Front, SlowClientsAreCutOff) {
  // Options not named here keep their defaults.
  serve({.reply_timeout = std::chrono::seconds(20),
         .header_timeout = std::chrono::milliseconds(300),
         .body_timeout = std::chrono::milliseconds(300)});
  // One client for each stage: nothing sent, a header that never ends, and a body with 4 of its 10
  // bytes.
  for (const std::string_view sent : {"", "POST /actors/a1/actions/listMounts HTTP/1.1\r\nHost:",
                                      "POST /actors/a1/actions/listMounts HTTP/1.1\r\nHost: x\r\n"
                                      "Content-Length: 10\r\n\r\n[1,"}) {
    // The 5 s are well above the 300 ms time-outs, so `closed` can only come from the front giving
    // up. The empty text below means that it closes without an answer.
    const auto got = raw(sent, std::chrono::seconds(5));
    EXPECT_TRUE(got.closed) << sent;
    EXPECT_EQ(got.text, "") << sent;
  }
  EXPECT_EQ(front_->actor("a1"), nullptr);
}

TEST_F(Front, ConnectionsBeyondTheCapAre503AndNoneHoldsAThread) {
  serve({.reply_timeout = std::chrono::seconds(20), .max_connections = 40});
  // Taken after the new front has started, so its own threads are already in the count.
  const auto threads_before = count_entries("/proc/self/task");
  std::vector<std::unique_ptr<beast::tcp_stream>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<beast::tcp_stream>(io_));
    connect(*idle.back());
  }
  // The 40 idle connections fill the cap exactly; this is the forty-first.
  const auto over = raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(5));
  EXPECT_EQ(over.status, 503u) << over.text;
  // One thread for each connection would add 40; a margin of two allows for unrelated threads.
  EXPECT_LE(count_entries("/proc/self/task"), threads_before + 2);
  idle.clear();  // their places free up as the front sees them go
  EXPECT_TRUE(eventually([&] { return call(http::verb::get, "/").status == 200u; }));
}

// Slow clients of one address cannot take every place.
TEST_F(Front, EachClientAddressHasACapOfItsOwn) {
  // The total of 40 is never reached here, so a 503 can only come from the limit of 4 for one
  // address.
  serve({.reply_timeout = std::chrono::seconds(20), .max_connections = 40, .max_connections_per_address = 4});
  const auto from = [&](const char* address) {
    auto stream = std::make_unique<beast::tcp_stream>(io_);
    stream->socket().open(asio::ip::tcp::v4());
    stream->socket().bind(asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
    connect(*stream);
    return stream;
  };
  std::vector<std::unique_ptr<beast::tcp_stream>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(from("127.0.0.2"));
  auto over = from("127.0.0.2");
  // The `string_view` leaves out the literal's closing zero byte, which `asio::buffer` would send
  // if given the array.
  asio::write(*over, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  const auto refused = read_raw(*over, std::chrono::seconds(10));
  EXPECT_EQ(refused.status, 503u) << refused.text;
  EXPECT_NE(refused.text.find("too many connections from 127.0.0.2"), std::string::npos) << refused.text;
  EXPECT_EQ(call(http::verb::get, "/").status, 200u);  // from 127.0.0.1
  idle.clear();
  EXPECT_TRUE(eventually([&] {
    auto again = from("127.0.0.2");
    // With "Connection: close" the read ends at the server's close and does not wait out its 10 s
    // limit.
    asio::write(*again, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    return read_raw(*again, std::chrono::seconds(10)).status == 200u;
  }));
}

TEST_F(Front, TheIndexListsEveryActionTheActorKnows) {
  serve_with_vms();
  const auto index = call(http::verb::get, "/");
  ASSERT_EQ(index.status, 200u);
  const auto actions = index.json()["actions"];
  // The exact number has to be changed here whenever an action is added or removed.
  ASSERT_EQ(actions.size(), 42u);
  EXPECT_EQ(call(http::verb::get, "/actions").json(), index.json());
  // The dev agent's types, as its behaviours name them.
  std::ifstream agent_js(KORVANE_SOURCE_DIR "/dev/agent/agent.js");
  const std::string source{std::istreambuf_iterator<char>(agent_js), {}};
  // Finds names of lowercase letters indented by exactly two spaces and followed by "(turn)" or ":
  // (turn)": a line "  async echo(turn)" yields "echo". A behaviour written in another layout, or
  // with a digit in its name, would be missed and the comparison would fail.
  const std::regex behaviour(R"(\n  (?:async )?([a-z]+)(?:\(turn\)|: \(turn\)))");
  std::set<std::string> defined, listed;
  for (std::sregex_iterator it(source.begin(), source.end(), behaviour), end; it != end; ++it) defined.insert((*it)[1]);
  const auto types = index.json()["agentTypes"];
  for (const auto& type : types) listed.insert(type.get<std::string>());
  EXPECT_EQ(listed, defined);
  // Two empty sets would also be equal, as when the source cannot be read; this rules that out.
  EXPECT_GT(defined.size(), 5u);
  for (const auto& name : actions) {
    // The empty argument list makes many actions fail, which is fine: only the "not implemented"
    // error counts.
    const auto got = call(http::verb::post, "/actors/i1/actions/" + name.get<std::string>(), "[]");
    EXPECT_EQ(got.json().value("error", "").find("not implemented"), std::string::npos) << name << ": " << got.body;
  }
  // The counter-check: an unknown action does give this error, so its absence in the loop means
  // something.
  EXPECT_NE(call(http::verb::post, "/actors/i1/actions/noSuchAction", "[]").json().value("error", "").find("not implemented"),
            std::string::npos);
}

TEST_F(Front, RepliesKeepTheActorsMapOrder) {
  serve_with_vms();
  const auto got = call(http::verb::post, "/actors/o1/actions/createSignedPreviewUrl", "[3000, 60]");
  ASSERT_EQ(got.status, 200u) << got.body;
  // The order is checked on the body's text because `Json` sorts its keys when parsing and would
  // hide it. Sorted, "expiresAt" would come first; the actor's order is path, token, port,
  // expiresAt.
  EXPECT_TRUE(got.body.starts_with(R"({"ok":{"path":"/request/preview/)")) << got.body;
  EXPECT_LT(got.body.find("\"token\""), got.body.find("\"port\"")) << got.body;
  EXPECT_LT(got.body.find("\"port\""), got.body.find("\"expiresAt\"")) << got.body;
  // Broadcasts too.
  beast::tcp_stream feed(io_);
  std::string seen;
  ASSERT_TRUE(open_feed(feed, "o1", seen));
  // 0xa2 is a map with two pairs. "z" comes before "a" so that a sorted output would differ.
  broadcast(*front_->actor("o1"), "ordered", {0x81, 0xa2, 0x61, 'z', 0x01, 0x61, 'a', 0x02});  // [{"z": 1, "a": 2}]
  EXPECT_TRUE(read_until(feed, seen, "event: ordered\ndata: [{\"z\":1,\"a\":2}]\n\n")) << seen;
}

// The signed path, put after the actor's base URL, reaches the actor.
TEST_F(Front, TheEnginesPathForTheActorsHttpIsServed) {
  serve_with_vms();
  const auto minted = call(http::verb::post, "/actors/r1/actions/createSignedPreviewUrl", "[3000, 60]").json();
  // The path starts with "/request/preview/", so it goes straight after "/actors/r1".
  const auto path = minted["ok"]["path"].get<std::string>();
  // Nothing listens on the port: the actor's own 502, with a line that says what it means.
  const auto got = call(http::verb::get, "/actors/r1" + path + "/index.html");
  EXPECT_EQ(got.status, 502u) << got.body;
  EXPECT_NE(got.body.find("nothing answered on the signed port"), std::string::npos) << got.body;
  // The first line break is also the last character, so the body is a single line.
  EXPECT_EQ(got.body.find('\n'), got.body.size() - 1);
  const auto unknown = call(http::verb::get, "/actors/r1/request/preview/no-such-token/");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_NE(unknown.body.find("no such token"), std::string::npos) << unknown.body;
  // The front's own 404 is a JSON object, and it points to the route that lists the others.
  const auto no_route = call(http::verb::get, "/nowhere");
  EXPECT_EQ(no_route.json().value("error", ""), "no route GET /nowhere: GET / lists the routes");
}

// The front waits longer than the plug-in's own bounds, and says so when
// its limit passes; here the sidecar never answers the fetch.
TEST_F(Front, ARequestUnansweredWithinTheLimitSaysSo) {
  EXPECT_GT(FrontOptions{}.reply_timeout, std::chrono::seconds(120));  // a permission question's timer
  ::setenv("KORVANE_DEV_SIDECAR_UNANSWERED", "VmFetchRequest", 1);
  // The variable is set before the front can start an actor, and with it a sidecar, and it is
  // cleared after the call so that later tests in this process are not affected.
  serve_with_vms({.reply_timeout = std::chrono::seconds(1)});
  const auto got = call(http::verb::post, "/actors/u1/actions/vmFetch", "[8000, \"/\"]");
  ::unsetenv("KORVANE_DEV_SIDECAR_UNANSWERED");
  EXPECT_EQ(got.status, 504u);
  // The number in the text is the `reply_timeout` given above.
  EXPECT_EQ(got.json(), (Json{{"error", "no answer within 1 s"}}));
}

TEST_F(Front, DestroyRemovesTheActorsDatabase) {
  serve_with_vms();
  const auto db = data_dir_ / "x1.sqlite3";
  // Leaves one row in `korvane_preview_tokens`, which the count at the end relies on.
  ASSERT_EQ(call(http::verb::post, "/actors/x1/actions/createSignedPreviewUrl", "[3000, 60]").status, 200u);
  ASSERT_TRUE(std::filesystem::exists(db));
  const auto destroyed = call(http::verb::post, "/actors/x1/destroy");
  EXPECT_EQ(destroyed.status, 200u) << destroyed.body;
  EXPECT_EQ(destroyed.json().value("instance", ""), "ended");
  // Matching on the prefix also covers the files SQLite may keep beside a database, such as
  // "x1.sqlite3-wal".
  for (const auto& entry : std::filesystem::directory_iterator(data_dir_))
    EXPECT_FALSE(entry.path().filename().string().starts_with("x1.sqlite3")) << entry.path();
  // What was the actor's is gone: a new instance starts empty.
  ASSERT_EQ(call(http::verb::post, "/actors/x1/actions/createSignedPreviewUrl", "[3000, 60]").status, 200u);
  auto rows = ActorDb::open(db);
  ASSERT_TRUE(rows) << rows.error();
  // 0x80 is an empty CBOR array: the query has no parameters.
  const auto count = (*rows)->query("SELECT count(*) AS n FROM korvane_preview_tokens", {{0x80}});
  ASSERT_TRUE(count);
  // Only the token made after the destroy is there; had the old rows survived, the count would be
  // 2.
  EXPECT_EQ(payload_json(*count), (Json{{{"n", 1}}}));
}

// And what the actors write to the engine's log, their failures.
TEST_F(Front, EveryRequestIsLoggedOnOneLine) {
  // The front keeps the log functions until TearDown, after this test's locals are gone, so the
  // functions share ownership of the vectors and the mutex.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto actor_lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  const auto into = [mu](std::shared_ptr<std::vector<std::string>> to) {
    return [mu, to](std::string_view line) {
      std::lock_guard lock(*mu);
      to->emplace_back(line);
    };
  };
  serve_with_vms({.reply_timeout = std::chrono::seconds(20), .log = into(lines), .actor_log = into(actor_lines)});
  call(http::verb::post, "/actors/l1/actions/createSignedPreviewUrl", "[3000, 60]");
  call(http::verb::get, "/nowhere");
  // Refused for its coding before any actor sees it, and still logged with the actor and action
  // from its target.
  raw("POST /actors/l1/actions/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n");
  call(http::verb::post, "/actors/l1/actions/getProcess", "[7]");
  std::lock_guard lock(*mu);
  ASSERT_EQ(lines->size(), 4u);
  // A request that names no actor shows "-" and its path. `regex_match` needs the whole line to
  // fit, so nothing may follow the duration.
  const std::regex shapes[] = {std::regex("POST l1 createSignedPreviewUrl 200 [0-9]+ ms"),
                               std::regex("GET - /nowhere 404 [0-9]+ ms"), std::regex("POST l1 x 501 [0-9]+ ms"),
                               std::regex("POST l1 getProcess 422 [0-9]+ ms")};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::regex_match((*lines)[i], shapes[i])) << (*lines)[i];
  // Only the failed action appears; the front's own 404 and 501 never reached the actor.
  EXPECT_EQ(*actor_lines, std::vector<std::string>{"l1: korvane action failed: Process not found: 7"});
}

TEST_F(Front, ServedInstancesKeepNothingAndAreFreedOnceEnded) {
  const auto cycle = [&] {
    EXPECT_TRUE(call(http::verb::post, "/actors/c1/actions/listMounts", "[]").json().is_object());
    EXPECT_EQ(call(http::verb::post, "/actors/c1/sleep").json().value("instance", ""), "ended");
  };
  // One cycle runs before the count, so that descriptors opened once and then kept are already
  // part of it.
  cycle();
  // Waits until no ended instance is left to free, as a late one would raise the baseline and hide
  // a leak.
  ASSERT_TRUE(eventually([&] { return host_->reclaim_finished() == 0; }));
  const auto fds_before = count_entries("/proc/self/fd");
  // One descriptor left open in each cycle would put the count 12 above the baseline.
  for (int i = 0; i < 12; ++i) cycle();
  // Every instance's database handle closes once it has wound down.
  EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/fd") <= fds_before; }))
      << count_entries("/proc/self/fd") << " descriptors, " << fds_before << " before";
  // The sleeping actor has no instance, so a new one is started to look at its records.
  EXPECT_TRUE(call(http::verb::post, "/actors/c1/actions/listMounts", "[]").json().is_object());
  const auto rec = front_->actor("c1")->records();
  EXPECT_TRUE(rec.replies.empty() && rec.calls.empty() && rec.broadcasts.empty());
  EXPECT_LE(rec.logs.size(), served_log_lines);
}

// Request texts reach the actor as text: bytes that are not UTF-8 stop in the front.
TEST_F(Front, RequestsThatAreNotUtf8AreRefusedInTheFront) {
  // 0xff and 0xfe never occur in UTF-8. 0xe9 is an accented e in Latin-1, but in UTF-8 it opens a
  // sequence of three bytes that does not follow here.
  for (const std::string request : {"GET /actors/p1/preview/tok/\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n",
                                    "GET /actors/p1/preview/tok/ HTTP/1.1\r\nHost: x\r\nX-Name: caf\xe9\r\n\r\n"}) {
    const auto got = raw(request);
    EXPECT_EQ(got.status, 400u) << got.text;
    EXPECT_NE(got.text.find("is not UTF-8"), std::string::npos) << got.text;
  }
  EXPECT_EQ(front_->actor("p1"), nullptr);  // none reached an actor
  // The same letter as its two UTF-8 bytes passes, so the refusal is about the encoding and not
  // about bytes above 127.
  const auto fine = raw("GET /actors/p1/preview/tok/caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(fine.status, 404u) << fine.text;  // unknown token, answered by the actor
}

}  // namespace
}  // namespace korvane::devhost
