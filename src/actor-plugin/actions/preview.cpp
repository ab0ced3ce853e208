#include "actor-plugin/actions/preview.hpp"

#include <utility>

#include "actor-plugin/actions/preview_tokens.hpp"

namespace korvane::plugin::actions {

vm::VmOp<SignedPreviewUrlDto> create_signed_preview_url(const HostCtx& ctx, std::uint16_t port,
                                                        std::uint64_t ttl_seconds) {
  auto minted = co_await preview::mint(ctx, port, ttl_seconds);
  if (!minted) co_return std::unexpected(util::Error(std::move(minted.error())));
  co_return SignedPreviewUrlDto{"/request/preview/" + minted->token, std::move(minted->token), port,
                                static_cast<double>(minted->expires_at)};
}

vm::VmOp<void> expire_signed_preview_url(const HostCtx& ctx, std::string token) {
  auto gone = co_await preview::expire(ctx, token);
  if (!gone) co_return std::unexpected(util::Error(std::move(gone.error())));
  co_return vm::VmResult<void>{};
}

}  // namespace korvane::plugin::actions
