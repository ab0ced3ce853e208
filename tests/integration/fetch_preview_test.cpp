// Fetches, software and previews through the real plug-in and the dev
// sidecar: what a guest server receives and answers, the fetch limits, the
// software listing of a package directory, and signed previews from minting
// through the proxy to expiry, including what the actor's database holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dev_host.hpp"
#include "engine_json.hpp"
#include "support/loopback_server.hpp"
#include "util/hex.hpp"

namespace korvane::devhost {
namespace {

using nlohmann::json;
using korvane::testing::LoopbackServer;
using korvane::testing::SeenRequest;

// Gives the digest as 64 lowercase hex digits. The buffer has room for the largest digest OpenSSL
// knows, and `len` cuts it to the 32 bytes that SHA-256 writes.
std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  return util::hex_lower(std::span<const std::uint8_t>(md.data(), len));
}

// Answers every request with what it received: method, target, headers and
// body, as JSON; the body also verbatim in the reply's body when binary.
std::string echo(const SeenRequest& r) {
  json headers = json::object();
  for (const auto& [n, v] : r.headers) headers[n] = v;
  if (r.target == "/binary") return LoopbackServer::response("200 OK", {{"X-Method", r.method}}, r.body);
  // The same header goes out twice in different case, so a caller can check how repeats are
  // merged: the fetch test finds one lowercase "x-twice" that holds the later value, "2".
  return LoopbackServer::response("201 Created", {{"Content-Type", "application/json"}, {"X-Twice", "1"}, {"x-twice", "2"}},
                                  json{{"method", r.method}, {"target", r.target}, {"headers", headers}}.dump());
}

// The host and its factory are made by the first start() of a test and shared by its later ones.
// Whatever the sidecar or the configuration must know, environment switches and exempt ports
// alike, therefore has to be set before that first start().
class Guest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side apart, and the counter does the same
  // for tests and restarts within one process. The directory is still cleared first, because an
  // earlier process may have had the same id.
  void SetUp() override {
    data_dir_ = std::filesystem::temp_directory_path() /
                ("korvane-guest-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(data_dir_);
  }
  void TearDown() override {
    // A test that started nothing, or one that ended with restart(), has no host to check.
    if (host_) {
      // Each actor is cancelled and its exit awaited while the plug-in still runs; only then is
      // the plug-in shut down and the host's books checked. A shutdown with live instances would
      // end them as dropped instead.
      for (auto* actor : actors_) {
        actor->cancel();
        EXPECT_TRUE(actor->wait_exit());
      }
      host_->shutdown_plugin();
      EXPECT_EQ(host_->check(), std::vector<std::string>{});
    }
    ::unsetenv("KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES");
    std::filesystem::remove_all(data_dir_);
  }
  // A fresh host (so a fresh sidecar, which reads its switches at start) and data directory.
  void restart() {
    // TearDown() leaves `host_` and `actors_` as they were, so both are emptied here. Otherwise
    // the next start() would reuse the host that was shut down, and the next TearDown() would
    // cancel instances that went with it. `exempt_` and `next_id_` carry over.
    TearDown();
    host_.reset();
    actors_.clear();
    SetUp();
  }
  // Fetches reach this machine's loopback, where the tests' servers listen,
  // only on the ports exempted here before the first start.
  void exempt(std::vector<std::uint16_t> ports) { exempt_ = std::move(ports); }
  // `config` counts only in the call that creates the host. A later start(), such as the one for
  // "a2", runs on the existing factory and so shares the first actor's configuration, while its id
  // gives it a database file of its own.
  HostInstance& start(std::string id = "a1", std::string config = "") {
    if (config.empty()) config = json{{"mounts", json::array()}, {"loopbackExemptPorts", exempt_}}.dump();
    if (!host_) {
      auto host = DevHost::open(KORVANE_PLUGIN_PATH, {data_dir_, 0, 2});
      EXPECT_TRUE(host) << host.error();
      host_ = std::move(*host);
      auto factory = host_->new_factory(config, KORVANE_DEV_SIDECAR_PATH);
      EXPECT_TRUE(factory) << factory.error();
      factory_ = *factory;
    }
    auto& actor = host_->run(factory_, std::move(id));
    actors_.push_back(&actor);
    return actor;
  }
  // The reply as JSON, or the error text as a JSON string prefixed "! ".
  json call(HostInstance& actor, std::string_view name, const json& args) {
    // `args` is the action's list of positional arguments, so even a single argument is passed in
    // braces: {token} becomes a JSON array of one element.
    auto bytes = action_args(args);
    EXPECT_TRUE(bytes) << bytes.error();
    // Actions and HTTP events draw from the same counter, so an id names one reply across all the
    // actors of a test.
    const auto id = next_id_++;
    actor.push_action(id, name, *bytes);
    auto reply = actor.wait_reply(id);
    if (!reply) return "! no reply";
    // Success and failure share one return type, which lets a test compare either with a single
    // EXPECT_EQ. The "! " prefix keeps an error apart from an action that returns a string.
    return reply->ok ? payload_json(reply->bytes) : json("! " + reply->text());
  }
  // Sends the request as an HTTP event, the way a host passes one on, not as an action. A missing
  // or unreadable reply gives a default HttpReply, so the caller's status check fails and the test
  // goes on.
  HttpReply preview(HostInstance& actor, std::string uri, std::map<std::string, std::string> headers = {}) {
    const auto id = next_id_++;
    actor.push_event(BRELT_EVENT_HTTP, id, http_request_record("GET", uri, headers, ""));
    auto r = actor.wait_reply(id);
    EXPECT_TRUE(r && r->ok);
    return r ? read_http_reply(r->bytes).value_or(HttpReply{}) : HttpReply{};
  }
  // Reads the actor's database file through a connection of its own, beside the one the host
  // holds, so the rows are seen as stored and not as the plug-in reports them. The byte 0x80 is an
  // empty CBOR array: the query binds no parameters.
  json rows(const std::string& id = "a1") {
    auto db = ActorDb::open(data_dir_ / (id + ".sqlite3"));
    EXPECT_TRUE(db) << db.error();
    auto rows = (*db)->query("SELECT token, port, created_at, expires_at FROM korvane_preview_tokens", {{0x80}});
    EXPECT_TRUE(rows);
    return rows ? payload_json(*rows) : json();
  }

  static inline int counter_ = 0;
  std::uint64_t next_id_ = 1;
  std::filesystem::path data_dir_;
  std::unique_ptr<DevHost> host_;
  BreltActorFactory* factory_ = nullptr;
  std::vector<HostInstance*> actors_;
  std::vector<std::uint16_t> exempt_;
};

TEST_F(Guest, FetchCarriesMethodHeadersAndBinaryBodies) {
  LoopbackServer server(echo);
  exempt({server.port()});
  auto& actor = start();
  auto got = call(actor, "vmFetch", {server.port(), "/hello?x=1&y=2", {{"headers", {{"X-Test", "yes"}}}}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(got["status"], 201);
  EXPECT_EQ(got["statusText"], "Created");
  EXPECT_EQ(got["headers"]["x-twice"], "2");
  EXPECT_EQ(got["headers"]["content-type"], "application/json");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].method, "GET");
  EXPECT_EQ(server.seen()[0].target, "/hello?x=1&y=2");
  EXPECT_EQ(server.seen()[0].header("x-test"), "yes");
  EXPECT_EQ(server.seen()[0].body, "");

  // Every byte value travels both ways intact.
  json bytes = json::array();
  std::string raw;
  // The values run downwards from 255 to 0, so the body starts with bytes that are not valid UTF-8
  // and ends with a NUL. Treating it as text or as a C string at any stage would change it.
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(255 - i);
    raw.push_back(static_cast<char>(255 - i));
  }
  got = call(actor, "vmFetch", {server.port(), "/binary", {{"method", "POST"}, {"body", bytes}}});
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(server.seen().at(1).method, "POST");
  EXPECT_EQ(server.seen().at(1).body, raw);
  EXPECT_EQ(got["headers"]["x-method"], "POST");
  EXPECT_EQ(got["body"][0], "$Uint8Array");
  // Base64 turns each started group of 3 bytes into 4 characters: 256 bytes make 86 groups, and 86
  // * 4 = 344.
  EXPECT_EQ(got["body"][1].get<std::string>().size(), 344u);  // 256 bytes as padded Base64
  // The options may also be a list in the order method, headers, body, with null for a part left
  // out. The bytes 104 and 105 are "hi", which is "aGk=" in Base64.
  EXPECT_EQ(call(actor, "vmFetch", {server.port(), "/binary", {"DELETE", nullptr, {104, 105}}})["body"],
            json::array({"$Uint8Array", "aGk="}));
  EXPECT_EQ(server.seen().at(2).method, "DELETE");
}

TEST_F(Guest, FetchRefusals) {
  LoopbackServer server(echo);
  exempt({server.port()});
  auto& actor = start();
  // No server is started on this port, so the refusal comes from the lack of a listener.
  const auto closed = LoopbackServer::free_port();
  EXPECT_EQ(call(actor, "vmFetch", {closed, "/"}),
            "! kernel error [ECONNREFUSED]: no server listens on guest port " + std::to_string(closed));
  // A line break inside a value would otherwise start a second header in the request sent to the
  // guest server.
  EXPECT_EQ(call(actor, "vmFetch", {server.port(), "/", {{"headers", {{"x", "a\r\nInjected: 1"}}}}}),
            "! failed to parse header value");
  EXPECT_EQ(call(actor, "vmFetch", {server.port(), "/a b"}), "! invalid uri character");
  // The two malformed requests were aimed at a live, exempt port, so an empty list shows that they
  // were refused before anything was sent.
  EXPECT_TRUE(server.seen().empty());
}

// The sidecar's frame limit bounds every part of a fetch.
TEST_F(Guest, FetchLimits) {
  ::setenv("KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES", "4096", 1);
  LoopbackServer server([](const SeenRequest& r) {
    return LoopbackServer::response("200 OK", {}, std::string(r.target == "/big" ? 5000 : 10, 'x'));
  });
  exempt({server.port()});
  // The sidecar reads the limit when it starts, so the variable has to be set by now. TearDown()
  // removes it again for the tests that follow.
  auto& actor = start();
  auto fetch_with = [&](json options, std::string path = "/") {
    return call(actor, "vmFetch", {server.port(), path, options});
  };
  const std::string limit = ", limit is 4096";
  // Header bytes (names and values) at the limit pass, their JSON does not.
  EXPECT_EQ(fetch_with({{"headers", {{"x", std::string(4095, 'v')}}}}),
            "! sidecar error: fetch request headers json is 4103 bytes" + limit);
  EXPECT_EQ(fetch_with({{"headers", {{"x", std::string(4096, 'v')}}}}),
            "! sidecar error: fetch request headers is 4097 bytes" + limit);
  // A body at the limit passes, its Base64 text does not.
  EXPECT_EQ(fetch_with({{"method", "POST"}, {"body", json::array()}}).value("status", 0), 200);
  // 4096 bytes are 1366 started groups of 3, and 1366 * 4 = 5464 characters. One byte more, in the
  // next check, and the raw body is refused before its text is measured.
  EXPECT_EQ(fetch_with({{"method", "POST"}, {"body", std::vector<int>(4096, 1)}}),
            "! sidecar error: fetch request body text is 5464 bytes" + limit);
  EXPECT_EQ(fetch_with({{"method", "POST"}, {"body", std::vector<int>(4097, 1)}}),
            "! sidecar error: fetch request body is 4097 bytes" + limit);
  // Base64 text at the limit passes, the whole payload does not; a payload
  // within it may still make a frame beyond it.
  EXPECT_EQ(fetch_with({{"method", "POST"}, {"body", std::vector<int>(3072, 1)}}),
            "! sidecar error: fetch request payload is 4103 bytes" + limit);
  // 3000 bytes give 4000 characters, so the payload comes to about 4007 bytes and passes. The
  // frame around it brings the total to 4162, which is why the transport reports this one and not
  // the fetch check.
  EXPECT_EQ(fetch_with({{"method", "POST"}, {"body", std::vector<int>(3000, 1)}}),
            "! transport error: protocol frame is 4162 bytes" + limit);
  EXPECT_EQ(fetch_with(nullptr, "/" + std::string(4096, 'p')),
            "! sidecar error: fetch request path is 4097 bytes" + limit);
  // Of all the fetches so far, only the POST with the empty body got through; every refused one
  // stopped short of the server.
  EXPECT_EQ(server.seen().size(), 1u);
  // An answer beyond the limit is the sidecar's refusal.
  EXPECT_EQ(fetch_with(nullptr, "/big"), "! kernel error [EFBIG]: the guest server's answer is too large");
  // The oversized answer before this one fails its own fetch only: the same VM still serves the
  // next.
  EXPECT_EQ(fetch_with(nullptr, "/small").value("status", 0), 200);
}

TEST_F(Guest, ListSoftwareJoinsPackageDirectoriesWithTheVmsCommands) {
  // Lays out a package directory and gives its entry for the configuration. The name and the
  // version are kept in separate files, so a listing that shows both has read both.
  auto package = [&](const std::string& name, const std::string& version) {
    const auto dir = data_dir_ / "packages" / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "korvane-package.json") << json{{"name", name}}.dump();
    std::ofstream(dir / "package.json") << json{{"version", version}}.dump();
    return json{{"packagePath", dir.string()}};
  };
  const json config = {{"mounts", json::array()},
                       {"packages", {package("tools", "0.3.1"), package("system", "1.0.0"),
                                     {{"packagePath", (data_dir_ / "missing").string()}}}}};
  auto& actor = start("a1", config.dump());
  auto listed = call(actor, "listSoftware", json::array());
  ASSERT_TRUE(listed.is_array()) << listed;
  // Three packages are configured but two are listed: the one whose directory is missing is left
  // out and does not fail the action.
  ASSERT_EQ(listed.size(), 2u) << listed;
  // The VM provides no commands under the name "tools", so its list is empty, but the package is
  // still listed.
  EXPECT_EQ(listed[0], json::parse(R"({"package":"tools","kind":"wasm-commands","version":"0.3.1","commands":[]})"));
  EXPECT_EQ(listed[1]["package"], "system");
  EXPECT_EQ(listed[1]["version"], "1.0.0");
  // The dev sidecar provides the sandbox's commands as the package "system".
  const auto& commands = listed[1]["commands"];
  EXPECT_NE(std::find(commands.begin(), commands.end(), "python3"), commands.end()) << commands;
  EXPECT_NE(std::find(commands.begin(), commands.end(), "sh"), commands.end()) << commands;
}

TEST_F(Guest, ListSoftwareFailsWhenTheVmCannotSayWhatItProvides) {
  for (const char* fault : {"KORVANE_DEV_SIDECAR_REJECT", "KORVANE_DEV_SIDECAR_WRONG_REPLY"}) {
    ::setenv(fault, "GetProvidedCommands", 1);
    // Each fault needs a sidecar that starts while its variable is set, hence one host per round.
    // The restart() below destroys this actor, so the reply's text is copied out first.
    auto& actor = start(std::string("actor-") + fault);
    auto text = call(actor, "listSoftware", json::array()).get<std::string>();
    ::unsetenv(fault);
    restart();
    if (std::string_view(fault).ends_with("REJECT")) {
      EXPECT_TRUE(text.starts_with("! kernel error [")) << text;
    } else {
      EXPECT_TRUE(text.starts_with("! sidecar error: unexpected provided_commands response: ")) << text;
    }
  }
}

// A signed URL is followed through its whole life. The "path" it is given starts with "/request",
// while the events pushed here carry the path without that part, as the actor's HTTP handler
// expects it.
TEST_F(Guest, PreviewFromMintingThroughTheProxyToExpiry) {
  LoopbackServer server([](const SeenRequest& r) {
    return LoopbackServer::response("200 OK", {{"Content-Type", "text/html"}}, "<p>page " + r.target + "</p>");
  });
  exempt({server.port()});
  auto& actor = start();
  const auto before = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto signed_url = call(actor, "createSignedPreviewUrl", {server.port(), 60});
  ASSERT_TRUE(signed_url.is_object()) << signed_url;
  const auto token = signed_url["token"].get<std::string>();
  EXPECT_EQ(signed_url["path"], "/request/preview/" + token);
  EXPECT_EQ(signed_url["port"], server.port());
  // The lifetime is given in seconds and the expiry in milliseconds, so 60 becomes 60000. The
  // upper bound leaves ten seconds for a slow bring-up of the VM, which the first action has to
  // wait for.
  EXPECT_GE(signed_url["expiresAt"].get<double>(), before + 60000);
  EXPECT_LT(signed_url["expiresAt"].get<double>(), before + 70000);

  auto page = preview(actor, "/preview/" + token + "/docs/index.html?v=2");
  EXPECT_EQ(page.status, 200u);
  // The server sees what follows the token, query included; the "/preview/" prefix and the token
  // itself are not passed on.
  EXPECT_EQ(page.body, "<p>page /docs/index.html?v=2</p>");
  EXPECT_EQ(page.headers["content-type"], "text/html");

  EXPECT_TRUE(call(actor, "expireSignedPreviewUrl", {token}).is_null());
  EXPECT_EQ(preview(actor, "/preview/" + token + "/docs/index.html").status, 404u);
  // Expiring is idempotent: a token already expired and one that never existed both give null, the
  // same answer as the first time.
  EXPECT_TRUE(call(actor, "expireSignedPreviewUrl", {token}).is_null());
  EXPECT_TRUE(call(actor, "expireSignedPreviewUrl", {"never-minted"}).is_null());
  // The single request is the page fetched before expiry. The later preview got its 404 without
  // reaching the server.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(Guest, PreviewLifetimes) {
  auto& actor = start();
  const auto now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // A lifetime of 0 stands for the default of one hour, not for a URL that has already expired.
  // Nothing listens on port 1 here, so minting does not ask for a running server.
  auto hour = call(actor, "createSignedPreviewUrl", {1, 0})["expiresAt"].get<double>();
  EXPECT_GE(hour, now + 3600000);
  EXPECT_LT(hour, now + 3610000);
  // A lifetime too large for the clock is held at the largest signed 64-bit value instead of
  // wrapping round into the past.
  EXPECT_EQ(call(actor, "createSignedPreviewUrl", {1, 18446744073709551615ull})["expiresAt"].get<double>(),
            9223372036854775807.0);
  // Here the multiplication still fits: 9223372036854775 * 1000 is 807 below the maximum. It is
  // adding the current time that overflows, so that step has to saturate too.
  EXPECT_EQ(call(actor, "createSignedPreviewUrl", {1, 9223372036854775ull})["expiresAt"].get<double>(),
            9223372036854775807.0);
  auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  // The reply carries the expiry as a double, where this value rounds up to 2^63. The column is an
  // integer and shows the exact maximum.
  EXPECT_EQ(all[1]["expires_at"], 9223372036854775807ll);
  EXPECT_EQ(call(actor, "createSignedPreviewUrl", {1, -1}).get<std::string>().find("! "), 0u);
  EXPECT_EQ(call(actor, "createSignedPreviewUrl", {65536, 1}).get<std::string>().find("! "), 0u);
}

TEST_F(Guest, AnExpiredTokenIsNotFoundAndItsRowGoes) {
  LoopbackServer server(echo);
  exempt({server.port()});
  auto& actor = start();
  const auto token = call(actor, "createSignedPreviewUrl", {server.port(), 60})["token"].get<std::string>();
  auto db = ActorDb::open(data_dir_ / "a1.sqlite3");
  ASSERT_TRUE(db) << db.error();
  // Moves the expiry to one millisecond after the epoch, so the test need not wait out the 60
  // seconds. The write goes past the plug-in, which has to read the row again to notice it.
  ASSERT_TRUE((*db)->exec("UPDATE korvane_preview_tokens SET expires_at = 1"));
  EXPECT_EQ(preview(actor, "/preview/" + token + "/").status, 404u);
  // The refused request itself removed the row; no expire action was called.
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(server.seen().empty());
}

// A fetch or preview reaches the VM's own network: a server of this machine
// only on a port the configuration exempts. Interim answers are skipped.
TEST_F(Guest, AServerOfThisMachineIsReachedOnlyOnAnExemptPort) {
  // The second server sends two interim answers before its real one, so a client that took the
  // first status line as the answer would report 100, not 201.
  LoopbackServer host_only(echo), exempted([](const SeenRequest& r) {
    return "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + echo(r);
  });
  exempt({exempted.port()});
  auto& actor = start();
  // The text is the same as for a port where nothing listens, although this server is running.
  const auto refused = "! kernel error [ECONNREFUSED]: no server listens on guest port " + std::to_string(host_only.port());
  EXPECT_EQ(call(actor, "vmFetch", {host_only.port(), "/"}), refused);
  const auto token = call(actor, "createSignedPreviewUrl", {host_only.port(), 60})["token"].get<std::string>();
  // The token is valid but its port cannot be reached, which gives 502. An unknown or expired
  // token gives 404.
  EXPECT_EQ(preview(actor, "/preview/" + token + "/").status, 502u);
  EXPECT_TRUE(host_only.seen().empty());

  const auto fetched = call(actor, "vmFetch", {exempted.port(), "/up",
                                              {{"method", "POST"}, {"headers", {{"expect", "100-continue"}}}, {"body", {104, 105}}}});
  EXPECT_EQ(fetched.value("status", 0), 201) << fetched;
  const auto signed_token = call(actor, "createSignedPreviewUrl", {exempted.port(), 60})["token"].get<std::string>();
  EXPECT_EQ(preview(actor, "/preview/" + signed_token + "/").status, 201u);
  ASSERT_EQ(exempted.seen().size(), 2u);
  EXPECT_EQ(exempted.seen()[0].body, "hi");
}

// Nothing in a preview request chooses the port: only the token does.
TEST_F(Guest, APreviewReachesOnlyTheSignedPort) {
  LoopbackServer signed_server(echo), other(echo);
  exempt({signed_server.port(), other.port()});  // only the token keeps `other` out
  auto& actor = start();
  auto& neighbour = start("a2");
  const auto token = call(actor, "createSignedPreviewUrl", {signed_server.port(), 60})["token"].get<std::string>();
  const auto port = std::to_string(other.port());
  // Each of these names the other server's port, or tries to climb out of the token's path, in a
  // different place: the URL's authority, dot segments, and a whole URL as the remaining path. The
  // Host header below names that port as well.
  const std::string tries[] = {
      "/preview/" + token + "/",
      "http://127.0.0.1:" + port + "/preview/" + token + "/x",
      "/preview/" + token + "/../../" + port + "/",
      "/preview/" + token + "/http://127.0.0.1:" + port + "/",
  };
  for (const auto& uri : tries)
    EXPECT_EQ(preview(actor, uri, {{"Host", "127.0.0.1:" + port}}).status, 201u) << uri;
  // Every attempt was answered by the signed server, so the 201s above cannot have come from
  // `other`, which runs the same handler.
  EXPECT_EQ(signed_server.seen().size(), std::size(tries));
  // A token is one actor's: another actor's database does not know it.
  EXPECT_TRUE(call(neighbour, "exists", {"/"}).is_boolean());
  // The neighbour has just answered an action, so this 404 is about the token and not about a VM
  // that failed to start.
  EXPECT_EQ(preview(neighbour, "/preview/" + token + "/").status, 404u);
  // A bare port number in the token's place is looked up as a token and not found.
  EXPECT_EQ(preview(actor, "/preview/" + port + "/").status, 404u);
  EXPECT_TRUE(other.seen().empty());
}

TEST_F(Guest, TheDatabaseHoldsTheDigestNeverTheToken) {
  auto& actor = start();
  const auto token = call(actor, "createSignedPreviewUrl", {3000, 60})["token"].get<std::string>();
  ASSERT_EQ(token.size(), 36u);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["token"], sha256_hex(token));
  EXPECT_EQ(stored[0]["port"], 3000);
  // The database's files, journal included, byte for byte.
  std::string bytes;
  // The prefix also matches the files SQLite keeps beside the database, such as "a1.sqlite3-wal".
  // The host is still running, so a fresh row may so far be in one of those alone.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir_))
    if (entry.path().filename().string().starts_with("a1.sqlite3")) {
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), {});
    }
  EXPECT_EQ(bytes.find(token), std::string::npos);
  // Part of a token must not be stored either, so its first 8 characters are searched for on their
  // own.
  EXPECT_EQ(bytes.find(token.substr(0, 8)), std::string::npos);
  // Finding the digest proves that the scan read the row's data. Without this, the two searches
  // above would also pass on files that were empty or not read.
  EXPECT_NE(bytes.find(sha256_hex(token)), std::string::npos);
}

}  // namespace
}  // namespace korvane::devhost
