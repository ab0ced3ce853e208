// The dev host's HTTP front over the real plug-in: actions as JSON, the
// broadcast feed across an instance's end and restart, preview forwarding,
// and the front's own refusals. Holds whichever worker the plug-in has.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "actor-plugin-abi/owned_buf.hpp"
#include "dev_host.hpp"
#include "engine_json.hpp"
#include "http_front.hpp"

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
    front_ = std::make_unique<HttpFront>(*host_, *factory, FrontOptions{"127.0.0.1", 0, std::chrono::seconds(20)});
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
  static bool read_until(beast::tcp_stream& feed, std::string& seen, std::string_view want) {
    char chunk[512];
    beast::error_code ec;
    while (seen.find(want) == std::string::npos) {
      feed.expires_after(std::chrono::seconds(20));
      const auto n = feed.read_some(asio::buffer(chunk), ec);
      if (ec) return false;
      seen.append(chunk, n);
    }
    return true;
  }

  asio::io_context io_;
  std::filesystem::path data_dir_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<HttpFront> front_;
  std::uint16_t port_ = 0;
};

TEST_F(Front, ActionRepliesAreTheActorsOwnAsJson) {
  const auto got = call(http::verb::post, "/actors/a1/actions/listMounts", "[]");
  HostInstance* actor = front_->actor("a1");
  ASSERT_NE(actor, nullptr);
  const auto rec = actor->records();
  ASSERT_EQ(rec.replies.size(), 1u);
  const auto& reply = rec.replies[0];
  if (reply.ok) {
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.json(), (Json{{"ok", payload_json(reply.bytes)}}));
  } else {
    EXPECT_EQ(got.status, 422u);
    EXPECT_EQ(got.json(), (Json{{"error", reply.text()}}));
  }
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
  EXPECT_EQ(got.status, 404u);  // no such token, and no VM
  HostInstance* actor = front_->actor("p1");
  ASSERT_NE(actor, nullptr);
  const auto rec = actor->records();
  ASSERT_EQ(rec.replies.size(), 1u);
  EXPECT_TRUE(rec.replies[0].ok);
  auto record = read_http_reply(rec.replies[0].bytes);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->status, got.status);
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
  EXPECT_EQ(front_->actor("f1"), nullptr);
  EXPECT_EQ(first->wait_exit(std::chrono::seconds(0)), 0u);

  ASSERT_TRUE(call(http::verb::post, "/actors/f1/actions/listMounts", "[]").json().is_object());
  HostInstance* second = front_->actor("f1");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);  // a fresh instance on the same database file
  broadcast(*second, "again", {0x81, 0xa1, 0x61, 'n', 0x02});  // [{"n": 2}]
  EXPECT_TRUE(read_until(feed, seen, "event: again\ndata: {\"n\":2}\n\n")) << seen;
}

}  // namespace
}  // namespace korvane::devhost
