// The payload codec beside nlohmann::json's own CBOR on the same values:
// a typical reply, a 1 MiB byte buffer, and a typical action's arguments.
#include <benchmark/benchmark.h>

#include "support/arg_fixtures.hpp"
#include "actor-plugin-abi/cbor_writer.hpp"
#include "util/base64.hpp"

namespace {

namespace codec = korvane::abi::codec;

// The enumerators carry no text of their own, so the array in enum_cases has to list the names in
// the same order: running is 0 and takes "running", exited is 1 and takes "exited".
enum class Status { running, exited };
constexpr auto enum_cases(std::type_identity<Status>) { return std::array<std::string_view, 2>{"running", "exited"}; }

// Shaped like the allProcesses reply.
struct ProcessInfo {
  std::uint32_t pid;
  std::uint32_t ppid;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::int32_t> exit_code;
  double cpu;
  Status status;
  // Pairs each reply key with a member, and three keys differ from the member name or its
  // spelling: exit_code goes out as "exitCode", cpu as "cpuPercent". reply_json spells the same
  // keys by hand, so a field added or renamed here must change there too, or the two encoders stop
  // working on the same value.
  static constexpr auto fields =
      std::tuple{codec::field("pid", &ProcessInfo::pid), codec::field("ppid", &ProcessInfo::ppid),
                 codec::field("command", &ProcessInfo::command), codec::field("args", &ProcessInfo::args),
                 codec::field("exitCode", &ProcessInfo::exit_code), codec::field("cpuPercent", &ProcessInfo::cpu),
                 codec::field("status", &ProcessInfo::status)};
};

std::vector<ProcessInfo> reply() {
  std::vector<ProcessInfo> out;
  // Every third entry has exited with code 0 and the others are running with no code. Over i = 0
  // to 19 that gives 7 exited (0, 3, ... 18) and 13 running, so both states of the optional field
  // are encoded.
  for (std::uint32_t i = 0; i < 20; ++i)
    out.push_back({100 + i, 1, "/usr/bin/node", {"server.js", "--port", std::to_string(3000 + i)},
                   i % 3 ? std::nullopt : std::optional<std::int32_t>(0), 0.25 * i, i % 3 ? Status::running : Status::exited});
  return out;
}

// Built from reply(), so the values cannot drift apart from the typed ones. A missing exit code
// becomes an explicit null rather than a missing key.
nlohmann::json reply_json() {
  auto out = nlohmann::json::array();
  for (const auto& p : reply())
    out.push_back({{"pid", p.pid}, {"ppid", p.ppid}, {"command", p.command}, {"args", p.args},
                   {"exitCode", p.exit_code ? nlohmann::json(*p.exit_code) : nlohmann::json()},
                   {"cpuPercent", p.cpu}, {"status", p.status == Status::running ? "running" : "exited"}});
  return out;
}

void EncodeReply(benchmark::State& state) {
  // The value is built before the loop, so the timing covers encoding and the allocation of its
  // result, not the strings and vectors of the reply.
  auto value = reply();
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode_json_compat_to_vec(value));
}
BENCHMARK(EncodeReply);

void EncodeReplyNlohmann(benchmark::State& state) {
  auto value = reply_json();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::to_cbor(value));
}
BENCHMARK(EncodeReplyNlohmann);

std::vector<std::uint8_t> mebibyte() {
  std::vector<std::uint8_t> buf(1 << 20);
  // Fills the buffer with varied but repeatable bytes, so runs can be compared. The product is
  // taken before the shift, and the cast keeps its bits 13 to 20: i = 0 gives 0, i = 1 gives
  // 324027, which is cut to 187.
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  return buf;
}

void EncodeBuffer1MiB(benchmark::State& state) {
  auto buf = mebibyte();
  for (auto _ : state) benchmark::DoNotOptimize(codec::encode_json_compat_to_vec(buf));
  // Counts the raw input bytes, not the longer encoded output. The three buffer benchmarks do the
  // same, so their bytes per second can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(EncodeBuffer1MiB);

void Base64Encode1MiB(benchmark::State& state) {
  auto buf = mebibyte();
  // Allocated once and overwritten by each pass, so this measures the Base64 conversion without
  // allocation. base64_encode_into gets only a bare pointer, so the size has to be right
  // beforehand.
  std::string out(korvane::util::base64_encoded_size(buf.size()), '\0');
  for (auto _ : state) {
    korvane::util::base64_encode_into(buf, out.data());
    // The loop never reads the text back; the barrier makes the compiler treat memory as observed
    // after each pass.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(Base64Encode1MiB);

// nlohmann on the same wrapper value, its Base64 text made beforehand.
void EncodeBuffer1MiBNlohmann(benchmark::State& state) {
  auto buf = mebibyte();
  // Both elements are plain strings, so nlohmann builds a two-element array here, not an object
  // with one key.
  nlohmann::json value = {"$Uint8Array", korvane::util::base64_encode(buf)};
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::to_cbor(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(EncodeBuffer1MiBNlohmann);

// exec("npm run build", {env, cwd}) as a client sends it.
std::vector<std::uint8_t> exec_args() {
  // The arguments are positional: the command is element 0 and the options map is element 1. The
  // type lists given to the decoders below follow that order, so a change to this shape must be
  // made in them as well.
  codec::CborValue v = codec::CborArray{
      "npm run build",
      codec::CborMap{{"env", codec::CborMap{{"NODE_ENV", "production"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"HOME", "/home/user"}, {"CI", "1"}}},
                     {"cwd", "/workspace/app"}}};
  return codec::encode_cbor(v);
}

void DecodeExecArgs(benchmark::State& state) {
  auto bytes = exec_args();
  for (auto _ : state)
    benchmark::DoNotOptimize(codec::decode_positional<std::string, std::optional<fixtures::ExecOptions>>(bytes));
}
BENCHMARK(DecodeExecArgs);

// The same through the value tree alone, as inputs off the common shape go.
void DecodeExecArgsViaTree(benchmark::State& state) {
  // Takes the same bytes as DecodeExecArgs and asks for the same types, so the gap between the two
  // results is the cost of the path taken.
  auto bytes = exec_args();
  for (auto _ : state)
    benchmark::DoNotOptimize(codec::detail::decode_tree<std::string, std::optional<fixtures::ExecOptions>>(bytes));
}
BENCHMARK(DecodeExecArgsViaTree);

// Stops at the generic tree. TypedExecArgsFromTree times the other half, from tree to typed
// arguments, so together they show where the time of a decode through the tree goes.
void ReadExecArgsTree(benchmark::State& state) {
  auto bytes = exec_args();
  for (auto _ : state) benchmark::DoNotOptimize(codec::read_cbor(bytes));
}
BENCHMARK(ReadExecArgsTree);

void TypedExecArgsFromTree(benchmark::State& state) {
  // Parsed once outside the loop and reused by every pass, so decode_value has to leave the tree
  // as it found it.
  auto tree = *codec::read_cbor(exec_args());
  for (auto _ : state)
    benchmark::DoNotOptimize(codec::decode_value<std::string, std::optional<fixtures::ExecOptions>>(tree));
}
BENCHMARK(TypedExecArgsFromTree);

// from_cbor yields a generic JSON value and no typed arguments, so its nearest counterpart is
// ReadExecArgsTree rather than DecodeExecArgs.
void DecodeExecArgsNlohmann(benchmark::State& state) {
  auto bytes = exec_args();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::from_cbor(bytes));
}
BENCHMARK(DecodeExecArgsNlohmann);

// writeFile("/workspace/app/src/index.ts", 4 KiB of text).
std::vector<std::uint8_t> write_args() {
  return codec::encode_cbor(codec::CborArray{"/workspace/app/src/index.ts", std::string(4096, 'x')});
}

// Two flat strings, one of them 4096 bytes long, so copying text weighs more here than in the exec
// case with its nested maps and many short strings.
void DecodeWriteFileArgs(benchmark::State& state) {
  auto bytes = write_args();
  for (auto _ : state) benchmark::DoNotOptimize(codec::decode_positional<std::string, std::string>(bytes));
}
BENCHMARK(DecodeWriteFileArgs);

void DecodeWriteFileArgsViaTree(benchmark::State& state) {
  auto bytes = write_args();
  for (auto _ : state) benchmark::DoNotOptimize(codec::detail::decode_tree<std::string, std::string>(bytes));
}
BENCHMARK(DecodeWriteFileArgsViaTree);

void DecodeWriteFileArgsNlohmann(benchmark::State& state) {
  auto bytes = write_args();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::from_cbor(bytes));
}
BENCHMARK(DecodeWriteFileArgsNlohmann);

}  // namespace

BENCHMARK_MAIN();
