// The package reader on arbitrary bytes: the header check on the whole input
// as a file, then the manifest chunk it names, as the file reader does.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "package-format/package_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::package;
  std::span<const std::uint8_t> file(data, size);
  auto layout = package_format::parse_krvpkg_header_from_prefix(file.first(std::min<std::size_t>(size, kHeaderSize)), size);
  if (!layout) return 0;
  if (layout->data.end != size || layout->manifest.end > size) std::abort();
  auto manifest = file.subspan(static_cast<std::size_t>(layout->manifest.start), layout->manifest_len);
  if (auto m = versioned::decode_package_manifest(manifest)) {
    // What decodes encodes back to a prefix of the chunk.
    auto again = korvane::protocol::bare::encode(*m);
    if (!again || again->size() > manifest.size() - 2) std::abort();
  }
  return 0;
}
