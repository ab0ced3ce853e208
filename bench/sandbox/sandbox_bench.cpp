// Guest processes through the dev sidecar, each beside its floor measured in
// the same run:
//   - spawn and wait of `true` through the sidecar's protocol (request,
//     start in the VM's long-lived sandbox, exit event), beside the same
//     bubblewrap command line spawned and waited directly;
//   - `cat` of 16 MiB through the FUSE root (JS bridge calls answered by the
//     file store in memory), beside `cat` of the same bytes on local disk.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "support/dev_sidecar_driver.hpp"

namespace {

using namespace korvane::devsidecar::testing;
namespace protocol = korvane::protocol;

void run(DevSidecar& sidecar, const protocol::OwnershipScope& vm, std::string command,
         std::vector<std::string> args) {
  const std::string id = sidecar.next_process_id();
  sidecar.request(protocol::ExecuteRequest{id, std::move(command), {}, {}, std::move(args), {}, {}, {}}, vm);
  sidecar.request(protocol::CloseStdin{id}, vm);
  sidecar.pump_until([&] { return sidecar.exited(id); });
  sidecar.collect(id);
}

void SpawnTrueThroughSidecar(benchmark::State& state) {
  DevSidecar sidecar;
  auto vm = sidecar.open_vm();
  run(sidecar, vm, "true", {});  // the sandbox comes up once, per VM
  for (auto _ : state) run(sidecar, vm, "true", {});
}
BENCHMARK(SpawnTrueThroughSidecar)->Unit(benchmark::kMicrosecond);

void SpawnTrueBwrapDirectly(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("korvane-bench-root-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::vector<std::string> args = {"/usr/bin/bwrap", "--die-with-parent", "--unshare-user", "--uid", "0", "--gid", "0",
                                   "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts", "--as-pid-1",
                                   "--bind", root.string(), "/", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin",
                                   "/bin", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
                                   "--symlink", "usr/sbin", "/sbin", "--proc", "/proc", "--dev", "/dev", "--tmpfs",
                                   "/tmp", "--dir", "/workspace", "--chdir", "/workspace", "true"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("bwrap cannot start");
      break;
    }
    ::waitpid(pid, nullptr, 0);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(SpawnTrueBwrapDirectly)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kBig = 16u << 20;

std::string big_bytes() {
  std::string big(kBig, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  return big;
}

void CatThroughFuse(benchmark::State& state) {
  DevSidecar sidecar;
  auto vm = sidecar.open_vm(/*bridge_root=*/true);
  sidecar.store.write("/big.bin", big_bytes());
  run(sidecar, vm, "true", {});
  for (auto _ : state) run(sidecar, vm, "sh", {"-c", "cat /big.bin > /dev/null"});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(CatThroughFuse)->Unit(benchmark::kMillisecond)->UseRealTime();

void CatOnLocalDisk(benchmark::State& state) {
  DevSidecar sidecar;
  auto vm = sidecar.open_vm();
  run(sidecar, vm, "sh", {"-c", "head -c 16777216 /dev/urandom > /workspace/big.bin"});
  for (auto _ : state) run(sidecar, vm, "sh", {"-c", "cat /workspace/big.bin > /dev/null"});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}
BENCHMARK(CatOnLocalDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
