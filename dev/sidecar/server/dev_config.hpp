// Settings and fault switches of the development sidecar, read once from the
// environment so that a test can start it with exactly the misbehaviour it
// wants. Switches that name request kinds take a comma-separated list of
// request variant names (e.g. "GetProvidedCommands,DisposeVmRequest") or "*".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvane::devsidecar {

// A set of request kinds, or every kind.
struct KindSet {
  bool all = false;
  std::set<std::string, std::less<>> names;
  bool contains(std::string_view kind) const { return all || names.contains(kind); }
  bool empty() const { return !all && names.empty(); }
};

struct DevConfig {
  std::string auth_token;                  // KORVANE_SIDECAR_AUTH_TOKEN
  std::uint32_t max_frame_bytes = 16777216;  // KORVANE_DEV_SIDECAR_MAX_FRAME_BYTES (0 allowed)
  std::string log_path;                    // KORVANE_DEV_SIDECAR_LOG: JSON lines, one per request
  KindSet reject;                          // KORVANE_DEV_SIDECAR_REJECT: answer RejectedResponse
  KindSet wrong_reply;                     // KORVANE_DEV_SIDECAR_WRONG_REPLY: answer another variant
  KindSet oversized;                       // KORVANE_DEV_SIDECAR_OVERSIZED: a prefix above the limit
  KindSet garbage;                         // KORVANE_DEV_SIDECAR_GARBAGE: an undecodable frame first
  KindSet exit_on;                         // KORVANE_DEV_SIDECAR_EXIT_ON: exit before answering
  KindSet unanswered;                      // KORVANE_DEV_SIDECAR_UNANSWERED: never answer
  KindSet call_host;                       // KORVANE_DEV_SIDECAR_CALL_HOST: one sidecar request of each kind
  // KORVANE_DEV_SIDECAR_CALL_HOST_SCOPE=foreign: those requests name a
  // connection id other than this connection's.
  bool call_host_foreign = false;
  bool no_ready = false;                   // KORVANE_DEV_SIDECAR_NO_READY=1: no ready event
  // KORVANE_DEV_SIDECAR_FETCH_REPLY: every fetch answered with this response
  // JSON, as a sidecar that lets through what a guest server sent might.
  std::string fetch_reply;
  // KORVANE_DEV_SIDECAR_DELAY_MS: "N" or "MIN-MAX" (a random delay per reply).
  std::chrono::milliseconds delay_min{0};
  std::chrono::milliseconds delay_max{0};
  // KORVANE_DEV_SIDECAR_ACP_START_TIMEOUT_MS: how long an agent may take to
  // answer initialize and session/new before its creation fails.
  std::chrono::milliseconds acp_start_timeout{30000};

  // The sandbox of each VM's processes.
  std::string bwrap = "bwrap";  // KORVANE_DEV_SIDECAR_BWRAP
  std::string sandbox_init;     // KORVANE_DEV_SIDECAR_INIT, else the one built beside this sidecar
  // KORVANE_DEV_SIDECAR_GUEST_UID: the host uid (and gid) a guest's root runs
  // as when this sidecar runs as root; never 0.
  std::uint32_t guest_uid = 65534;

  static DevConfig from_environment();
};

KindSet parse_kind_set(std::string_view text);

}  // namespace korvane::devsidecar
