// Round trips of small requests through SidecarTransport and the dev sidecar,
// one at a time and 64 in flight, beside their floor measured in the same run:
// the same request and reply bytes ping-ponged over two pipes between this
// process and a forked echo peer.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "../usage.hpp"
#include "runtime/task.hpp"
#include "sidecar-client/sidecar_transport.hpp"
#include "support/block_on.hpp"

namespace {

using namespace korvane;
namespace asio = boost::asio;
using korvane::testing::block_on;

constexpr int kBatch = 512;     // round trips per benchmark iteration
constexpr int kInFlight = 64;

const protocol::OwnershipScope& scope() {
  static const auto s = protocol::vm_scope("c", "s", "v");
  return s;
}

protocol::Bytes request_bytes() {
  return protocol::WireFrameCodec{1 << 20}
      .encode(protocol::RequestFrame{protocol::wire::protocol_schema(), 1, scope(), protocol::GetProvidedCommands{}})
      .value();
}
protocol::Bytes reply_bytes() {
  return protocol::WireFrameCodec{1 << 20}
      .encode(protocol::ResponseFrame{protocol::wire::protocol_schema(), 1, scope(),
                                      protocol::ProvidedCommandsResponse{}})
      .value();
}

// CPU time of process `pid` so far, in clock ticks' resolution.
double process_cpu_us(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // utime and stime are the 14th and 15th fields; the name before them may hold spaces.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) rest >> skip;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n) {
    long got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    long put = ::write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The floor: a forked peer that answers each request frame with the reply bytes.
struct RawPeer {
  int to_peer = -1, from_peer = -1;
  pid_t pid = -1;
  protocol::Bytes request = request_bytes(), reply = reply_bytes();

  RawPeer() {
    int a[2], b[2];
    if (::pipe(a) || ::pipe(b)) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::close(a[1]);
      ::close(b[0]);
      std::vector<std::uint8_t> frame(request.size());
      while (read_exact(a[0], frame.data(), frame.size()) && write_all(b[1], reply.data(), reply.size())) {
      }
      ::_exit(0);
    }
    ::close(a[0]);
    ::close(b[1]);
    to_peer = a[1];
    from_peer = b[0];
  }
  ~RawPeer() {
    ::close(to_peer);
    ::close(from_peer);
    ::waitpid(pid, nullptr, 0);
  }
  // `window` requests out, then their replies in, until `total` are done.
  void round_trips(int total, int window) {
    std::vector<std::uint8_t> out, in(reply.size() * static_cast<std::size_t>(window));
    for (int i = 0; i < window; ++i) out.insert(out.end(), request.begin(), request.end());
    for (int done = 0; done < total; done += window) {
      write_all(to_peer, out.data(), out.size());
      read_exact(from_peer, in.data(), in.size());
    }
  }
};

void BM_RawPipePingPong(benchmark::State& state) {
  RawPeer peer;
  const int window = static_cast<int>(state.range(0));
  for (auto _ : state) peer.round_trips(kBatch, window);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawPipePingPong)->Arg(1)->Arg(kInFlight)->UseRealTime();

asio::awaitable<int> sequential(std::shared_ptr<transport::SidecarTransport> t, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) ok += (co_await t->request_wire(scope(), protocol::GetProvidedCommands{})).has_value();
  co_return ok;
}

asio::awaitable<int> in_flight(std::shared_ptr<transport::SidecarTransport> t, int total, int window) {
  std::vector<rt::Task<int>> workers;
  for (int w = 0; w < window; ++w) workers.push_back(rt::spawn(rt::Executor::current(), sequential(t, total / window)));
  int ok = 0;
  for (auto& w : workers) ok += (co_await w.join()).value_or(0);
  co_return ok;
}

// Each iteration also runs the floor (untimed), so the ratio printed beside
// the figure compares the two under the same machine load: `x_floor` is the
// round trip's time over the raw pipe's (one in flight), `of_floor` the share
// of the raw pipelined throughput (many in flight).
void BM_TransportRoundTrip(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(1));  // 0: the plug-in's default
  rt::Runtime runtime{threads};
  auto t = transport::SidecarTransport::spawn_with({.program = KORVANE_DEV_SIDECAR_PATH}, runtime.executor()).value();
  // The dev sidecar answers only authenticated connections.
  block_on(runtime.executor(), [](std::shared_ptr<transport::SidecarTransport> t) -> asio::awaitable<int> {
    protocol::RequestPayload hello = protocol::AuthenticateRequest{"korvane-client", "mudrexa-polint", 7, 1};
    (void)co_await t->request_wire(protocol::connection_scope("client-hint"), std::move(hello));
    co_return 0;
  }(t));
  RawPeer floor;
  const int window = static_cast<int>(state.range(0));
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{}, floor_spent{};
  Usage used;
  double sidecar_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto start = Clock::now();
    floor.round_trips(kBatch, window);
    floor_spent += Clock::now() - start;
    state.ResumeTiming();
    start = Clock::now();
    const Usage before = Usage::now();
    const double sidecar_before = process_cpu_us(t->child_pid());
    int ok = block_on(runtime.executor(), window == 1 ? sequential(t, kBatch) : in_flight(t, kBatch, window));
    used += Usage::now() - before;
    sidecar_us += process_cpu_us(t->child_pid()) - sidecar_before;
    spent += Clock::now() - start;
    if (ok != kBatch) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  const double ratio = std::chrono::duration<double>(spent) / std::chrono::duration<double>(floor_spent);
  if (window == 1) state.counters["x_floor"] = ratio;
  else state.counters["of_floor"] = 1 / ratio;
  state.counters["threads"] = runtime.thread_count();
  // Per request, over every thread of this process: steadier than the
  // throughput on a shared machine.
  const auto requests = static_cast<double>(state.iterations() * kBatch);
  state.counters["cpu_us"] = used.cpu_us / requests;
  // The one-thread run of the same window comes first: the default runtime's
  // CPU per request over it, in the same run.
  static std::map<int, double> one_thread_cpu_us;
  if (threads == 1) one_thread_cpu_us[window] = used.cpu_us / requests;
  else if (threads == 0 && one_thread_cpu_us.count(window))
    state.counters["cpu_x_one_thread"] = used.cpu_us / requests / one_thread_cpu_us[window];
  state.counters["waits"] = used.waits / requests;
  state.counters["sidecar_cpu_us"] = sidecar_us / requests;
}
// Arguments: requests in flight, runtime worker threads (0: one per CPU the
// process may run on, as the plug-in runs by default).
BENCHMARK(BM_TransportRoundTrip)->ArgsProduct({{1, kInFlight}, {1, 0, 4}})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
