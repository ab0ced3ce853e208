// One GET of N bytes from a server on the loopback: through vmFetch (the dev
// host frames the action, the plug-in's worker dispatches it, the client
// sends it to the dev sidecar, which makes the HTTP exchange), through a
// signed preview (the same, after the token's SQL lookup), and, as the
// floor, one raw HTTP exchange with the same server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "dev_host.hpp"
#include "engine_json.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace korvane::devhost;
using korvane::testing::LoopbackServer;
using korvane::testing::SeenRequest;

LoopbackServer& server() {
  static LoopbackServer s([](const SeenRequest& r) {
    return LoopbackServer::response("200 OK", {}, std::string(std::stoul(r.target.substr(r.target.rfind('/') + 1)), 'x'));
  });
  return s;
}

struct Road {
  std::filesystem::path dir;
  std::unique_ptr<DevHost> host;
  HostInstance* actor = nullptr;
  std::uint64_t id = 1;

  Road() {
    dir = std::filesystem::temp_directory_path() / ("korvane-fetch-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto h = DevHost::open(KORVANE_PLUGIN_PATH, {dir, 1, 2});
    if (!h) throw std::runtime_error(h.error());
    host = std::move(*h);
    // The server is this machine's: its port is exempt from the VM's network.
    auto factory = host->new_factory(
        nlohmann::json{{"loopbackExemptPorts", {server().port()}}}.dump(), KORVANE_DEV_SIDECAR_PATH);
    if (!factory) throw std::runtime_error(factory.error());
    actor = &host->run(*factory, "bench");
  }
  ~Road() {
    actor->cancel();
    actor->wait_exit();
    host->shutdown_plugin();
    host.reset();
    std::filesystem::remove_all(dir);
  }
  Bytes call(std::string_view name, const nlohmann::json& args) {
    actor->push_action(id, name, *action_args(args));
    auto r = actor->wait_reply(id++, std::chrono::seconds(30));
    if (!r || !r->ok) throw std::runtime_error(std::string(name) + " failed: " + (r ? r->text() : "no reply"));
    return r->bytes;
  }
  HttpReply preview(const std::string& uri) {
    actor->push_event(BRELT_EVENT_HTTP, id, http_request_record("GET", uri, {}, ""));
    auto r = actor->wait_reply(id++, std::chrono::seconds(30));
    if (!r || !r->ok) throw std::runtime_error("preview failed");
    return *read_http_reply(r->bytes);
  }
};

// One raw HTTP exchange of `size` bytes with the server: the floor.
void raw_exchange(std::int64_t size) {
  const std::string request = "GET /" + std::to_string(size) + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
  char buf[65536];
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send");
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  benchmark::DoNotOptimize(total);
}

// Runs `path` timed and the floor untimed in every iteration; x_floor is
// the one's time over the other's.
template <class Path>
void beside_floor(benchmark::State& state, Path path) {
  using Clock = std::chrono::steady_clock;
  Clock::duration on_path{}, on_floor{};
  for (auto _ : state) {
    const auto a = Clock::now();
    path();
    const auto b = Clock::now();
    state.PauseTiming();
    raw_exchange(state.range(0));
    on_floor += Clock::now() - b;
    state.ResumeTiming();
    on_path += b - a;
  }
  state.counters["x_floor"] = on_floor.count() ? double(on_path.count()) / double(on_floor.count()) : 0.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void vm_fetch(benchmark::State& state) {
  Road road;
  const nlohmann::json args = {server().port(), "/" + std::to_string(state.range(0))};
  road.call("vmFetch", args);  // brings the VM up outside the timing
  beside_floor(state, [&] { benchmark::DoNotOptimize(road.call("vmFetch", args).size()); });
}

void preview(benchmark::State& state) {
  Road road;
  auto minted = payload_json(road.call("createSignedPreviewUrl", {server().port(), 3600}));
  const auto uri = "/preview/" + minted["token"].get<std::string>() + "/" + std::to_string(state.range(0));
  beside_floor(state, [&] {
    auto reply = road.preview(uri);
    if (reply.status != 200) throw std::runtime_error("preview status " + std::to_string(reply.status));
    benchmark::DoNotOptimize(reply.body.size());
  });
}

void raw_loopback(benchmark::State& state) {
  for (auto _ : state) raw_exchange(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(vm_fetch)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(preview)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(raw_loopback)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
