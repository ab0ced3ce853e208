// Frame codec throughput: a small request and a 1 MiB guest-file write,
// encoded and decoded, beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "sidecar-protocol/wire_frame_codec.hpp"

namespace {

using namespace korvane::protocol;

// One codec is shared by all the benchmarks, so the encoded, decoded and copied bytes come from
// the same settings.
const WireFrameCodec kCodec{std::size_t{1} << 24};

ProtocolFrame small_request() {
  return RequestFrame{wire::protocol_schema(), 42, vm_scope("conn-0001", "session-0001", "vm-0001"),
                      KillProcess{"proc-0001", "SIGTERM"}};
}

ProtocolFrame write_file_request() {
  // The 1 MiB is the length of the Base64 text, which stands for 786,432 bytes of file. It is a
  // multiple of 4, so the text needs no padding.
  std::string content(std::size_t{1} << 20, 'A');  // Base64 text of a guest file
  // The literal has 28 characters, and the modulus must match that count: a larger one would reach
  // the terminating NUL, which is not Base64.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = "ABCDEFGHabcdefgh0123456789+/"[i % 28];
  return RequestFrame{wire::protocol_schema(), 43, vm_scope("conn-0001", "session-0001", "vm-0001"),
                      GuestFilesystemCallRequest{.operation = GuestFilesystemOperation::WriteFile,
                                                 .path = "/workspace/data.bin",
                                                 .content = std::move(content),
                                                 .encoding = ContentEncoding::Base64}};
}

// The caller builds the frame once, so only encoding is timed, including the buffer it returns.
void encode(benchmark::State& state, const ProtocolFrame& frame) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = kCodec.encode(frame);
    benchmark::DoNotOptimize(out->data());
    // Kept outside the loop because the encoded buffer is gone after each pass. Every pass encodes
    // the same frame, so the last size holds for all of them.
    bytes = out->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations());
}

// Encodes once up front and decodes those bytes on every pass. Throughput is based on the encoded
// size, as in encode and copy, so the three rates share one unit.
void decode(benchmark::State& state, const ProtocolFrame& frame) {
  const Bytes bytes = *kCodec.encode(frame);
  for (auto _ : state) {
    auto out = kCodec.decode(bytes);
    benchmark::DoNotOptimize(&*out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations());
}

// The floor: copying the frame's bytes into a fresh buffer.
void copy(benchmark::State& state, const ProtocolFrame& frame) {
  const Bytes bytes = *kCodec.encode(frame);
  for (auto _ : state) {
    // The allocation stays inside the loop on purpose of comparison: encode also produces a new
    // buffer per pass.
    Bytes out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    // Together with the escaped pointer above, this keeps the copy from being dropped as writes to
    // a buffer that nobody reads.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations());
}

// The temporary frame lives until the helper returns, so passing it by reference is valid for the
// whole loop.
void BM_SmallRequestEncode(benchmark::State& s) { encode(s, small_request()); }
void BM_SmallRequestDecode(benchmark::State& s) { decode(s, small_request()); }
void BM_SmallRequestMemcpy(benchmark::State& s) { copy(s, small_request()); }
void BM_WriteFile1MiBEncode(benchmark::State& s) { encode(s, write_file_request()); }
void BM_WriteFile1MiBDecode(benchmark::State& s) { decode(s, write_file_request()); }
void BM_WriteFile1MiBMemcpy(benchmark::State& s) { copy(s, write_file_request()); }

BENCHMARK(BM_SmallRequestEncode);
BENCHMARK(BM_SmallRequestDecode);
BENCHMARK(BM_SmallRequestMemcpy);
BENCHMARK(BM_WriteFile1MiBEncode);
BENCHMARK(BM_WriteFile1MiBDecode);
BENCHMARK(BM_WriteFile1MiBMemcpy);

}  // namespace

BENCHMARK_MAIN();
