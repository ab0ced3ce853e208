// Signed previews opened in a real browser: headless Chromium loads
// /actors/{id}/preview/{token}/ from the dev host's HTTP front, the plug-in
// forwards it to the guest's server, and the page's own script runs; and a
// server that a guest process starts, reached by vmFetch and the browser.
// Without Chromium (the Debian package "chromium", which scripts/setup
// installs, or the program named by KORVANE_CHROMIUM) the tests fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "dev_host.hpp"
#include "http_front.hpp"
#include "support/loopback_server.hpp"
#include "support/run_bounded.hpp"
#include "util/base64.hpp"

namespace korvane::devhost {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using korvane::testing::LoopbackServer;
using korvane::testing::run_bounded;

// Input that does not decode becomes a marker text instead of a failure, so a caller that searches
// the result finds nothing and can print the marker.
std::string base64_text(std::string_view b64) {
  auto bytes = util::base64_decode(b64);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "! not base64";
}

// A non-empty KORVANE_CHROMIUM wins and is returned without a check that the program exists.
// Otherwise the PATH directories are tried in order, with "chromium" before "chromium-browser" in
// each, and the first executable match is taken.
std::optional<std::filesystem::path> find_chromium() {
  if (const char* set = std::getenv("KORVANE_CHROMIUM"); set && *set) return std::filesystem::path(set);
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    for (const char* name : {"chromium", "chromium-browser"}) {
      auto candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  return std::nullopt;
}

class Browser : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but gtest still runs TearDown, which therefore has
  // to cope with a host, front or directory that was never made.
  void SetUp() override {
    chromium_ = find_chromium();
    if (!chromium_)
      FAIL() << "chromium is not installed: run scripts/setup (it installs the Debian package chromium) "
                "or set KORVANE_CHROMIUM to a Chromium program";
    // The process id keeps test programs that run at the same time apart. Clearing the directory
    // first drops what an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() / ("korvane-browser-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
    auto host = DevHost::open(KORVANE_PLUGIN_PATH, {dir_ / "data", 0, 2});
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    start_front(R"({"mounts": []})");
  }
  // A front whose actors have this configuration.
  void start_front(const std::string& config) {
    // The old front has to stop before its pointer is replaced. Each start stores a new port_, so
    // a URL must be built after the last call of start_front.
    if (front_) front_->stop();
    auto factory = host_->new_factory(config, KORVANE_DEV_SIDECAR_PATH);
    ASSERT_TRUE(factory) << factory.error();
    front_ = std::make_unique<HttpFront>(*host_, *factory, FrontOptions{"127.0.0.1", 0, std::chrono::seconds(30)});
    auto port = front_->start();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }
  // The order matters: the front stops taking requests, then the plug-in shuts down, and only then
  // does check() look for leftovers. The front was built on *host_, so it is destroyed before the
  // host.
  void TearDown() override {
    if (front_) front_->stop();
    if (host_) {
      host_->shutdown_plugin();
      EXPECT_EQ(host_->check(), std::vector<std::string>{});
    }
    front_.reset();
    host_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The action's reply ("ok") or error ("error") as the front answers it.
  json action(const std::string& name, const json& args) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // Every action goes to actor a1, which is why the preview URLs in the tests name a1 as well.
    http::request<http::string_body> req{http::verb::post, "/actors/a1/actions/" + name, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = args.dump();
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    // With exceptions off, a body that is not JSON gives a discarded value. contains("ok") is
    // false for it, so the caller's assertion fails and prints it instead of the parse throwing.
    return json::parse(res.body(), nullptr, false);
  }

  // The DOM after the page loaded and its scripts ran.
  std::string dump_dom(const std::string& url) {
    // Each run gets an empty profile (profile-0, profile-1 and so on), so a second load of the
    // same URL cannot be answered from the first run's cache. The expiry check depends on that.
    const auto profile = dir_ / ("profile-" + std::to_string(runs_++));
    std::vector<std::string> argv = {chromium_->string(), "--headless", "--disable-gpu", "--disable-quic",
                                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile.string()};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");  // Chromium refuses its sandbox to root
    argv.push_back("--dump-dom");
    argv.push_back(url);
    auto run = run_bounded(argv, dir_ / "chromium.err", std::chrono::seconds(60));
    // Read back after the run so that a failed check below can show what Chromium wrote there.
    std::ifstream err(dir_ / "chromium.err");
    std::string err_text((std::istreambuf_iterator<char>(err)), {});
    EXPECT_TRUE(run.finished) << "chromium did not finish within 60 s\n" << err_text;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << err_text;
    return run.out;
  }

  std::optional<std::filesystem::path> chromium_;
  std::filesystem::path dir_;
  std::unique_ptr<DevHost> host_;
  std::unique_ptr<HttpFront> front_;
  std::uint16_t port_ = 0;
  int runs_ = 0;
};

// The page is loaded twice through one URL, before and after the token is expired, and the guest's
// request count then tells whether the second load got through.
TEST_F(Browser, ShowsTheGuestsPageThroughTheSignedPreview) {
  LoopbackServer guest([](const korvane::testing::SeenRequest& r) {
    // Only this exact target gets the page, so a path or query altered on the way would end in the
    // 404.
    if (r.target != "/index.html?from=browser")
      return LoopbackServer::response("404 Not Found", {{"Content-Type", "text/plain"}}, "not here");
    // The script appends to the paragraph, so the joined sentence searched for below is nowhere in
    // the served source. It can appear in the DOM only if the script ran.
    return LoopbackServer::response(
        "200 OK", {{"Content-Type", "text/html; charset=utf-8"}},
        "<!doctype html><html><head><title>guest page</title></head><body>"
        "<p id=\"m\">served by the guest</p>"
        "<script>document.getElementById('m').textContent += ', run by the browser';</script>"
        "</body></html>");
  });
  // A server of this machine, standing in for the guest's: its port is exempt.
  start_front(json{{"mounts", json::array()}, {"loopbackExemptPorts", {guest.port()}}}.dump());
  auto minted = action("createSignedPreviewUrl", {guest.port(), 60});
  ASSERT_TRUE(minted.contains("ok")) << minted.dump();
  const auto token = minted["ok"]["token"].get<std::string>();
  const auto url = "http://127.0.0.1:" + std::to_string(port_) + "/actors/a1/preview/" + token + "/index.html?from=browser";

  auto dom = dump_dom(url);
  EXPECT_NE(dom.find("<title>guest page</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("served by the guest, run by the browser"), std::string::npos) << dom;

  ASSERT_TRUE(action("expireSignedPreviewUrl", {token}).contains("ok"));
  dom = dump_dom(url);
  EXPECT_EQ(dom.find("served by the guest"), std::string::npos) << dom;
  // One request in all: the first load reached the guest once, and the load with the expired token
  // never did.
  EXPECT_EQ(guest.seen().size(), 1u);
}

// A guest process serves /workspace on port 8000 of the VM's own network.
TEST_F(Browser, AServerThatAGuestProcessStarts) {
  ASSERT_TRUE(action("mkdir", {"/workspace"}).contains("ok"));
  ASSERT_TRUE(action("writeFile", {"/workspace/hello-from-the-guest.txt", "hi"}).contains("ok"));
  // The cwd option makes /workspace the root of the listing, so the file written above shows up
  // under "/".
  auto spawned = action("spawn", {"python3", {"-m", "http.server", "8000"}, {{"cwd", "/workspace"}}});
  ASSERT_TRUE(spawned.contains("ok")) << spawned.dump();
  const auto pid = spawned["ok"]["pid"];

  // The server takes a moment to listen; until then the port refuses.
  json listing;
  std::string body;
  // Up to 200 tries with 50 ms between them, about 10 s of sleeping plus the calls themselves. The
  // first try does not wait, and the loop ends as soon as the file name is in the body.
  for (int i = 0; i < 200 && body.find("hello-from-the-guest.txt") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listing = action("vmFetch", {8000, "/"});
    // The body arrives as a pair of the "$Uint8Array" tag and base64 text, so index 1 is the data.
    // An error reply leaves body as it was and the loop goes on.
    if (listing.contains("ok")) body = base64_text(listing["ok"]["body"][1].get<std::string>());
  }
  ASSERT_NE(body.find("hello-from-the-guest.txt"), std::string::npos) << listing.dump() << body;
  // listing still holds the reply whose body ended the loop, so these checks are about the
  // successful fetch.
  EXPECT_EQ(listing["ok"]["status"], 200);
  EXPECT_EQ(listing["ok"]["statusText"], "OK");

  auto minted = action("createSignedPreviewUrl", {8000, 60});
  ASSERT_TRUE(minted.contains("ok")) << minted.dump();
  const auto token = minted["ok"]["token"].get<std::string>();
  auto dom = dump_dom("http://127.0.0.1:" + std::to_string(port_) + "/actors/a1/preview/" + token + "/");
  EXPECT_NE(dom.find("Directory listing for /"), std::string::npos) << dom;
  EXPECT_NE(dom.find("hello-from-the-guest.txt"), std::string::npos) << dom;
  // pid is already a json value, and braces alone would pass it as a bare number. json::array
  // makes it the one-element argument list.
  const auto killed = action("killProcess", json::array({pid}));
  EXPECT_TRUE(killed.contains("ok")) << killed.dump();
}

}  // namespace
}  // namespace korvane::devhost
