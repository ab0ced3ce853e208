// The engine's HTTP request record and the preview path taken from its uri:
// any bytes are decoded or refused without a crash, and a preview target's
// forward path always starts with "/".
#include <cstdint>
#include <cstdlib>

#include "actor-plugin/http/preview_proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::plugin::http;
  auto req = decode_request({data, size});
  const std::string_view uri = req ? std::string_view(req->uri) : std::string_view(reinterpret_cast<const char*>(data), size);
  if (auto target = preview_target(uri); target && !target->forward_path.starts_with('/')) std::abort();
  return 0;
}
