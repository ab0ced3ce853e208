// How every action reads its arguments and answers: the positional decoding
// (after "$Undefined" envelopes are revived), and the three reply operations.
// Each answer hands exactly one buffer to the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "actor-plugin-abi/cbor_value.hpp"
#include "actor-plugin-abi/json_compat_encoder.hpp"
#include "actor-plugin-abi/positional_decoder.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "util/error.hpp"

namespace korvane::plugin::actions {

using ArgBytes = std::span<const std::uint8_t>;

// Undefined array elements become null, undefined map members disappear.
abi::codec::CborValue revive_undefined_envelopes(abi::codec::CborValue v);

namespace detail {
// The revived re-encoding of `args`, or none when they hold no "$Undefined".
std::expected<std::optional<abi::Bytes>, util::Error> revive_args(ArgBytes args);
// Adds "action args cbor (N bytes): <hex of the first 96 bytes>[…]".
util::Error with_args_context(util::Error e, ArgBytes args);
}  // namespace detail

// A failed decoding: the full chain for the reply, and a log line that
// names only the byte count (the arguments may hold secrets or file data).
struct DecodeError {
  util::Error error;
  std::size_t byte_count = 0;
};

template <class... T>
std::expected<std::tuple<T...>, DecodeError> decode_as(ArgBytes args) {
  auto revived = detail::revive_args(args);
  if (!revived) return std::unexpected(DecodeError{detail::with_args_context(std::move(revived.error()), args), args.size()});
  ArgBytes bytes = *revived ? ArgBytes(**revived) : args;
  auto r = abi::codec::decode_positional<T...>(bytes);
  if (!r) return std::unexpected(DecodeError{detail::with_args_context(std::move(r.error()), args), args.size()});
  return std::move(*r);
}

// The full tuple, else the shorter one (whose error is then the one reported).
template <class Full, class Short>
struct Fallback;
template <class... F, class... S>
struct Fallback<std::tuple<F...>, std::tuple<S...>> {
  static std::expected<std::tuple<F...>, DecodeError> decode(ArgBytes args) {
    if (auto full = decode_as<F...>(args)) return full;
    auto shorter = decode_as<S...>(args);
    if (!shorter) return std::unexpected(std::move(shorter.error()));
    // The missing trailing options are absent.
    return std::apply([](auto&&... s) { return std::tuple<F...>(std::move(s)..., std::nullopt); },
                      std::move(*shorter));
  }
};

void reply_ok_bytes(const HostCtx& ctx, std::uint64_t request_id,
                    std::expected<abi::Bytes, util::Error> encoded);

template <class R>
void reply_ok(const HostCtx& ctx, std::uint64_t request_id, const R& result) {
  reply_ok_bytes(ctx, request_id, abi::codec::encode_json_compat_to_vec(result));
}
// Finished reply bytes, or the error of making them.
inline void reply_ok_encoded(const HostCtx& ctx, std::uint64_t request_id,
                             std::expected<abi::Bytes, util::Error> encoded) {
  reply_ok_bytes(ctx, request_id, std::move(encoded));
}
// Logs "korvane action failed: <chain>" and answers with the chain.
void reply_err(const HostCtx& ctx, std::uint64_t request_id, util::Error error);
// As reply_err, with the log line naming the byte count instead of the bytes.
void reply_decode_err(const HostCtx& ctx, std::uint64_t request_id, DecodeError error);

}  // namespace korvane::plugin::actions
