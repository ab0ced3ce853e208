/*
 * Gives ClientError its texts and its conversion from transport errors. The index of the active
 * case picks a row of one table, which supplies the display template and the debug name, and a
 * visitor fills in the payload. Cases whose payload needs special treatment have their own lambda;
 * the rest share a generic one.
 */
#include "client/core/client_error.hpp"

#include "sidecar-client/transport_error.hpp"
#include "util/text.hpp"

namespace korvane::client {
namespace {

// Joins several lambdas into one visitor. An exact match such as const Kernel& is preferred to the
// generic const auto&, so the generic lambda only gets the cases not named.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// One row per case: its debug name, display template and payload.
struct Row {
  std::string_view name;
  std::string_view display;  // one "{}" for the payload, two for Kernel
};
// The rows must stand in the order of the alternatives in ClientError::Case, because case_.index()
// selects them; Kernel, for example, is index 6. The assertion below compares only the counts.
constexpr Row kRows[] = {
    {"PathNotAbsolute", "Path must be absolute: {}"},
    {"PathNotNormalized", "Path must be normalized: {}"},
    {"PathReadOnly", "Path is read-only: {}"},
    {"ProcessNotFound", "Process not found: {}"},
    {"ShellNotFound", "shell not found: {}"},
    {"SessionNotFound", "session not found: {}"},
    {"Kernel", "kernel error [{}]: {}"},
    {"InvalidSchedule", "invalid schedule: {}"},
    {"PastSchedule", "schedule is in the past: {}"},
    {"Transport", "transport error: {}"},
    {"Sidecar", "sidecar error: {}"},
};
static_assert(std::size(kRows) == std::variant_size_v<ClientError::Case>);

// The one payload of every case but Kernel.
template <class C>
const auto& payload(const C& c) {
  // The binding compiles only for a case with exactly one member. The returned reference points
  // into c and lives no longer than it.
  const auto& [value] = c;
  return value;
}

}  // namespace

// Only a codec error is kept as an object, copied into Transport; anything else is reduced to its
// text. source() therefore has something to return only for the former.
ClientError ClientError::from_transport(const transport::TransportError& error) {
  if (const auto* codec = error.codec_error()) return Transport{*codec};
  return Sidecar{error.sidecar_text()};
}

std::string ClientError::message() const {
  const auto& row = kRows[case_.index()];
  return std::visit(Overloaded{
                        [&](const Kernel& k) { return fmt::format(fmt::runtime(row.display), k.code, k.message); },
                        [&](const Transport& t) { return fmt::format(fmt::runtime(row.display), t.error.message()); },
                        [&](const auto& c) { return fmt::format(fmt::runtime(row.display), payload(c)); },
                    },
                    case_);
}

std::string ClientError::debug() const {
  const auto& row = kRows[case_.index()];
  // Text payloads are quoted, but a pid is printed bare, as in ProcessNotFound(42), hence its own
  // lambda. The doubled braces in the Kernel format print as single ones.
  return std::visit(Overloaded{
                        [&](const Kernel& k) {
                          return fmt::format("{} {{ code: {}, message: {} }}", row.name, util::quote_debug(k.code),
                                             util::quote_debug(k.message));
                        },
                        [&](const ProcessNotFound& p) { return fmt::format("{}({})", row.name, p.pid); },
                        [&](const Transport& t) { return fmt::format("{}({})", row.name, t.error.debug()); },
                        [&](const auto& c) { return fmt::format("{}({})", row.name, util::quote_debug(payload(c))); },
                    },
                    case_);
}

std::string ClientError::batch_message() const {
  if (const auto* k = as<Kernel>()) {
    // Avoids naming the code twice: with code ENOENT, "ENOENT: no such file" is returned
    // unchanged, while "no such file" gets the prefix. The colon belongs to the test, so a longer
    // code that merely starts the same does not match.
    const std::string prefix = k->code + ":";
    if (k->message.starts_with(prefix)) return k->message;
    return fmt::format("{}: {}", k->code, k->message);
  }
  return message();
}

// The pointer refers to the payload inside this error, so it must not be used after the error is
// destroyed or assigned to.
const protocol::ProtocolCodecError* ClientError::source() const {
  const auto* t = as<Transport>();
  return t ? &t->error : nullptr;
}

}  // namespace korvane::client
