// Outside bytes through the CBOR reader and every shape of argument tuple:
// nothing may crash, whatever reads must write back to bytes that read to
// the same tree, and arguments the direct path reads must read the same
// through the tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "support/arg_fixtures.hpp"
#include "actor-plugin-abi/cbor_writer.hpp"

namespace codec = korvane::abi::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto v = codec::read_cbor(bytes)) {
    auto once = codec::encode_cbor(*v);
    auto again = codec::read_cbor(once);
    if (!again || codec::encode_cbor(*again) != once) std::abort();
    if (auto j = codec::cbor_to_json(*v)) {
      auto enc = codec::encode_json_compat_to_vec(*j);
      if (!enc || !codec::read_cbor(*enc)) std::abort();
    }
  }
  for (auto tuple : fixtures::tuple_names) {
    if (fixtures::decode_named(tuple, bytes) == "?") std::abort();
    if (auto verdict = fixtures::compare_paths(tuple, bytes); verdict != "direct" && verdict != "tree") {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(tuple.size()), tuple.data(), verdict.c_str());
      std::abort();
    }
  }
  return 0;
}
