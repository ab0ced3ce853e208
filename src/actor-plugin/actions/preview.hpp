// createSignedPreviewUrl and expireSignedPreviewUrl: mint a preview token for
// a guest port in the actor's database, or delete one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "actor-plugin-abi/cbor_record.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/vm/actor_vm.hpp"

namespace korvane::plugin::actions {

struct SignedPreviewUrlDto {
  std::string path;  // "/request/preview/" + token
  std::string token;
  std::uint16_t port = 0;
  double expires_at = 0;  // milliseconds since the Unix epoch
  static constexpr std::string_view record_name = "SignedPreviewUrlDto";
  static constexpr auto fields = std::tuple{
      abi::codec::field("path", &SignedPreviewUrlDto::path), abi::codec::field("token", &SignedPreviewUrlDto::token),
      abi::codec::field("port", &SignedPreviewUrlDto::port),
      abi::codec::field("expiresAt", &SignedPreviewUrlDto::expires_at)};
};

vm::VmOp<SignedPreviewUrlDto> create_signed_preview_url(const HostCtx& ctx, std::uint16_t port,
                                                        std::uint64_t ttl_seconds);
// Succeeds also when no row had the token.
vm::VmOp<void> expire_signed_preview_url(const HostCtx& ctx, std::string token);

}  // namespace korvane::plugin::actions
