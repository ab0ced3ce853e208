// Guest processes end to end: the dev host frames an exec action, the
// plug-in's worker runs it through the client and the dev sidecar in the
// VM's long-lived bubblewrap sandbox, and the reply comes back at the exit.
// Each iteration also runs its floor (untimed), so `x_floor` reads under the
// same machine load:
//   - exec of `true`, beside the same bubblewrap command line (a fresh
//     sandbox running `true`) spawned and waited directly;
//   - `cat` of a file written by writeFile, read through the FUSE root over
//     JS bridge calls to the actor's database, beside `cat` of the same
//     bytes on local disk. `/1` drops the root's page cache before each
//     read (a `touch` outside the timing), `/0` keeps it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "../usage.hpp"
#include "dev_host.hpp"

namespace {

using namespace korvane::devhost;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The largest file writeFile stores today: its Base64 must fit the
// sidecar's 16 MiB frame (see the README's limits).
constexpr std::size_t kFileBytes = (12u << 20) - (64u << 10);

std::filesystem::path scratch(const std::string& what) {
  auto dir = std::filesystem::temp_directory_path() / ("korvane-proc-bench-" + std::to_string(::getpid()) + what);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// One actor of the plug-in's default configuration (a host-served root).
struct Actor {
  std::filesystem::path dir = scratch("-actor");
  std::unique_ptr<DevHost> host;
  HostInstance* actor = nullptr;
  std::uint64_t id = 1;

  Actor() {
    auto opened = DevHost::open(KORVANE_PLUGIN_PATH, {dir, 1, 2});
    if (!opened) throw std::runtime_error(opened.error());
    host = std::move(*opened);
    auto factory = host->new_factory("", KORVANE_DEV_SIDECAR_PATH);
    if (!factory) throw std::runtime_error(factory.error());
    actor = &host->run(*factory, "bench");
  }
  ~Actor() {
    actor->cancel();
    actor->wait_exit();
    host->shutdown_plugin();
    host.reset();
    std::filesystem::remove_all(dir);
  }
  void call(std::string_view name, const Json& args) {
    const auto cbor = Json::to_cbor(args);
    actor->push_action(id, name, cbor);
    auto r = actor->wait_reply(id++, std::chrono::seconds(60));
    if (!r || !r->ok) throw std::runtime_error(std::string(name) + " failed: " + (r ? r->text() : "no reply"));
  }
  void exec(const std::string& command) { call("exec", Json::array({command})); }
};

// Spawns argv with its output to /dev/null and waits for it.
void spawn_and_wait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// The sandbox's command line, running `true` in a fresh sandbox of its own.
std::vector<std::string> bwrap_true(const std::filesystem::path& root) {
  return {"/usr/bin/bwrap", "--die-with-parent", "--unshare-user", "--uid", "0", "--gid", "0", "--unshare-pid",
          "--unshare-net", "--unshare-ipc", "--unshare-uts", "--hostname", "korvane", "--as-pid-1", "--bind",
          root.string(), "/", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin", "--symlink", "usr/lib",
          "/lib", "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/sbin", "/sbin", "--proc", "/proc", "--dev",
          "/dev", "--tmpfs", "/tmp", "--dir", "/workspace", "--chdir", "/", "--clearenv", "--setenv", "PATH",
          "/usr/bin:/bin", "true"};
}

void exec_true(benchmark::State& state) {
  Actor a;
  a.exec("true");  // brings the VM and its sandbox up outside the timing
  const auto root = scratch("-bwrap-root");
  const auto floor_args = bwrap_true(root);
  Clock::duration spent{}, floor_spent{};
  Usage used;  // this (the host's) process, the path only
  for (auto _ : state) {
    state.PauseTiming();
    auto start = Clock::now();
    spawn_and_wait(floor_args);
    floor_spent += Clock::now() - start;
    state.ResumeTiming();
    const Usage before = Usage::now();
    start = Clock::now();
    a.exec("true");
    spent += Clock::now() - start;
    used += Usage::now() - before;
  }
  state.counters["x_floor"] = std::chrono::duration<double>(spent) / std::chrono::duration<double>(floor_spent);
  state.counters["waits"] = used.waits / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["floor_us"] = std::chrono::duration<double, std::micro>(floor_spent).count() /
                               static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  std::filesystem::remove_all(root);
}
BENCHMARK(exec_true)->Unit(benchmark::kMicrosecond)->UseRealTime();

void cat_through_fuse(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  Actor a;
  std::vector<std::uint8_t> bytes(kFileBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  a.call("writeFile", Json::array({"/big.bin", Json::binary(bytes)}));
  a.exec("cat /big.bin > /dev/null");
  const auto local = scratch("-local");
  {
    std::ofstream out(local / "big.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::vector<std::string> floor_args = {"/usr/bin/cat", (local / "big.bin").string()};
  spawn_and_wait(floor_args);
  Clock::duration spent{}, floor_spent{};
  for (auto _ : state) {
    state.PauseTiming();
    if (cold) a.exec("touch /big.bin");  // a new mtime: the next open reads through the bridge
    auto start = Clock::now();
    spawn_and_wait(floor_args);
    floor_spent += Clock::now() - start;
    state.ResumeTiming();
    start = Clock::now();
    a.exec("cat /big.bin > /dev/null");
    spent += Clock::now() - start;
  }
  const double seconds = std::chrono::duration<double>(spent).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["x_floor"] = seconds / std::chrono::duration<double>(floor_spent).count();
  state.counters["MB_s"] = static_cast<double>(state.iterations()) * kFileBytes / 1e6 / seconds;
  std::filesystem::remove_all(local);
}
BENCHMARK(cat_through_fuse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
