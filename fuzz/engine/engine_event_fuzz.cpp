// Engine events as the host would answer next_event: the event header, the
// framing of an action payload and the CBOR of its arguments or of an HTTP
// request record. Nothing may crash, and what decodes must account for
// every byte it was given.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "actor-plugin-abi/action_payload.hpp"
#include "actor-plugin-abi/cbor_reader.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "util/text.hpp"

namespace abi = korvane::abi;
namespace plugin = korvane::plugin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SendResult completion{BRELT_STATUS_OK, 0, abi::owned_buf::from_vec(abi::Bytes(data, data + size))};
  auto event = plugin::host_ctx::decode_event(plugin::HostResult(completion));
  if (!event) {
    if (size >= BRELT_EVENT_HEADER_LEN) std::abort();
    return 0;
  }
  if (event->payload.size() != size - BRELT_EVENT_HEADER_LEN) std::abort();
  std::span<const std::uint8_t> cbor;
  if (event->kind == BRELT_EVENT_ACTION) {
    auto action = abi::portable::decode_action_payload(event->payload.to_vec());
    if (!action) return 0;
    if (4 + action->name.size() + action->args.size() != event->payload.size()) std::abort();
    if (!korvane::util::is_valid_utf8(action->name)) std::abort();
    cbor = action->args;
    (void)abi::codec::read_cbor(cbor);
  } else if (event->kind == BRELT_EVENT_HTTP) {
    (void)abi::codec::read_cbor(event->payload);
  }
  return 0;
}
