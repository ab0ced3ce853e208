#include "actor-plugin/actions/args.hpp"

#include <algorithm>
#include <string_view>

#include "actor-plugin-abi/cbor_reader.hpp"
#include "actor-plugin-abi/cbor_writer.hpp"
#include "util/hex.hpp"

namespace korvane::plugin::actions {

namespace codec = abi::codec;

namespace {

constexpr std::string_view undefined_mark = "$Undefined";
constexpr std::size_t dump_limit = 96;

bool is_undefined_envelope(const codec::CborValue& v) {
  const auto* a = v.as_array();
  if (!a || a->size() != 2) return false;
  const auto* first = (*a)[0].as_text();
  return first && *first == undefined_mark;
}

std::string hex_prefix(ArgBytes bytes) {
  auto out = util::hex_lower(bytes.first(std::min(bytes.size(), dump_limit)));
  if (bytes.size() > dump_limit) out += "\u2026";
  return out;
}

std::string count_context(std::size_t n) { return "action args cbor (" + std::to_string(n) + " bytes)"; }

}  // namespace

codec::CborValue revive_undefined_envelopes(codec::CborValue v) {
  if (is_undefined_envelope(v)) return codec::CborValue();
  if (auto* a = v.as_array()) {
    for (auto& e : *a) e = revive_undefined_envelopes(std::move(e));
  } else if (auto* m = v.as_map()) {
    std::erase_if(*m, [](const codec::CborEntry& e) { return is_undefined_envelope(e.value); });
    for (auto& e : *m) e.value = revive_undefined_envelopes(std::move(e.value));
  } else if (auto* t = v.as_tag()) {
    t->value() = revive_undefined_envelopes(std::move(t->value()));
  }
  return v;
}

namespace detail {

std::expected<std::optional<abi::Bytes>, util::Error> revive_args(ArgBytes args) {
  const std::string_view text(reinterpret_cast<const char*>(args.data()), args.size());
  if (text.find(undefined_mark) == std::string_view::npos) return std::nullopt;
  auto tree = codec::read_cbor(args);
  if (!tree) return std::unexpected(util::Error(tree.error().message()).context("decode action args from cbor"));
  // The writer cannot fail on a tree the reader made.
  return codec::encode_cbor(revive_undefined_envelopes(std::move(*tree)));
}

util::Error with_args_context(util::Error e, ArgBytes args) {
  return std::move(e).context(count_context(args.size()) + ": " + hex_prefix(args));
}

}  // namespace detail

void reply_ok_bytes(const HostCtx& ctx, std::uint64_t request_id, std::expected<abi::Bytes, util::Error> encoded) {
  if (encoded) return ctx.reply_ok(request_id, std::move(*encoded));
  ctx.reply_err(request_id, "encode action response: " + encoded.error().outermost());
}

void reply_err(const HostCtx& ctx, std::uint64_t request_id, util::Error error) {
  const std::string chain = error.chain_text();
  ctx.log(3, "korvane action failed: " + chain);
  ctx.reply_err(request_id, chain);
}

void reply_decode_err(const HostCtx& ctx, std::uint64_t request_id, DecodeError error) {
  auto chain = error.error.chain();
  std::string line = "korvane action failed: " + count_context(error.byte_count);
  // The outermost text is the hex dump; the inner ones say why.
  for (std::size_t i = 1; i < chain.size(); ++i) line += ": " + chain[i];
  ctx.log(3, line);
  ctx.reply_err(request_id, error.error.chain_text());
}

}  // namespace korvane::plugin::actions
