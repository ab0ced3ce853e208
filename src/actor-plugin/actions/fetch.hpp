// vmFetch: one HTTP request to a server on a port inside the guest VM,
// answered with the whole response.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "actor-plugin-abi/cbor_record.hpp"
#include "actor-plugin/actions/fetch_options.hpp"
#include "actor-plugin/vm/actor_vm.hpp"

namespace korvane::plugin::actions::network {

namespace codec = abi::codec;

struct FetchResponseDto {
  std::uint16_t status = 0;
  std::string status_text;                     // "" when the guest gave none
  std::map<std::string, std::string> headers;  // lower-case names, the later value of a repeated one
  vm::Bytes body;

  static FetchResponseDto from(client::HttpResponse response);
  static constexpr std::string_view record_name = "FetchResponseDto";
  static constexpr auto fields = std::tuple{
      codec::field("status", &FetchResponseDto::status), codec::field("statusText", &FetchResponseDto::status_text),
      codec::field("headers", &FetchResponseDto::headers), codec::field("body", &FetchResponseDto::body)};
};

// The request that vmFetch sends, or the reason it cannot be built.
vm::VmResult<client::HttpRequest> build_request(std::string path, std::optional<FetchOptions> options);

vm::VmOp<FetchResponseDto> vm_fetch(vm::ActorVm& vm, std::uint16_t port, std::string path,
                                    std::optional<FetchOptions> options);

}  // namespace korvane::plugin::actions::network
