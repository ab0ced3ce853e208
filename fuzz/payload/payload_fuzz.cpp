// Outside bytes through the CBOR reader and every shape of argument tuple:
// nothing may crash, and whatever reads must write back to bytes that read
// to the same tree.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "arg_fixtures.hpp"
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
  for (auto tuple : {"unit", "text", "text2", "resize", "pid", "preview", "fetch", "exec", "cron", "spawn"}) {
    if (fixtures::decode_named(tuple, bytes) == "?") std::abort();
  }
  return 0;
}
