// The error of the client library: every failure the client detects itself
// or that the sidecar or the transport reports is one of eleven cases, each
// with a fixed display text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cron/cron.hpp"
#include "sidecar-protocol/codec_error.hpp"

namespace korvane::transport {
struct TransportError;
}

namespace korvane::client {

class ClientError {
 public:
  // Cases in declaration order (the order of their debug names).
  struct PathNotAbsolute {
    std::string path;
    bool operator==(const PathNotAbsolute&) const = default;
  };
  struct PathNotNormalized {
    std::string path;
    bool operator==(const PathNotNormalized&) const = default;
  };
  struct PathReadOnly {
    std::string path;
    bool operator==(const PathReadOnly&) const = default;
  };
  struct ProcessNotFound {
    std::uint32_t pid;
    bool operator==(const ProcessNotFound&) const = default;
  };
  struct ShellNotFound {
    std::string shell_id;
    bool operator==(const ShellNotFound&) const = default;
  };
  struct SessionNotFound {
    std::string session_id;
    bool operator==(const SessionNotFound&) const = default;
  };
  struct Kernel {
    std::string code;
    std::string message;
    bool operator==(const Kernel&) const = default;
  };
  using InvalidSchedule = cron::InvalidSchedule;
  using PastSchedule = cron::PastSchedule;
  struct Transport {
    protocol::ProtocolCodecError error;
    bool operator==(const Transport&) const = default;
  };
  struct Sidecar {
    std::string message;
    bool operator==(const Sidecar&) const = default;
  };

  using Case = std::variant<PathNotAbsolute, PathNotNormalized, PathReadOnly, ProcessNotFound,
                            ShellNotFound, SessionNotFound, Kernel, InvalidSchedule, PastSchedule,
                            Transport, Sidecar>;

  template <class C>
    requires(std::is_constructible_v<Case, C &&> && !std::is_same_v<std::remove_cvref_t<C>, ClientError>)
  ClientError(C&& c) : case_(std::forward<C>(c)) {}  // every case converts implicitly
  ClientError(const cron::ScheduleError& e)
      : case_(std::visit([](const auto& c) -> Case { return c; }, e)) {}

  // A transport failure as the client reports it: Protocol becomes Transport
  // with the same codec error, Sidecar becomes Sidecar with the same text.
  static ClientError from_transport(const transport::TransportError& error);

  const Case& value() const { return case_; }
  template <class C>
  const C* as() const { return std::get_if<C>(&case_); }
  std::size_t index() const { return case_.index(); }

  // The display text: "Path must be absolute: /x", "kernel error [E]: m", ...
  std::string message() const;
  // For log lines only: `Kernel { code: "E", message: "m" }`, `Sidecar("t")`.
  std::string debug() const;
  // The text that stands for this error inside a batch result: a kernel
  // message that already starts with "<code>:" stays as it is, any other gets
  // that prefix; every other case is its display text.
  std::string batch_message() const;
  // The underlying cause: only a Transport error has one.
  const protocol::ProtocolCodecError* source() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  Case case_;
};

}  // namespace korvane::client

template <>
struct fmt::formatter<korvane::client::ClientError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvane::client::ClientError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
