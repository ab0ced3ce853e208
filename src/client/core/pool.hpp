// The shared sidecar pool: one KorvaneSidecar handle per pool name, holding
// the pool's one authenticated connection and the shares of the VMs using
// it, created or being created. The last share's release kills the sidecar
// and disposes the handle; the next creation on the pool then gets a fresh
// handle and a fresh process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client/core/client_error.hpp"
#include "runtime/sync.hpp"
#include "sidecar-client/sidecar_transport.hpp"

namespace korvane::client {

inline constexpr std::size_t SHARED_SIDECAR_POOL_LIMIT = 1024;
inline constexpr std::string_view DEFAULT_SIDECAR_POOL = "default";
inline constexpr std::string_view SIDECAR_CLIENT_NAME = "korvane-client";
inline constexpr std::uint16_t SIDECAR_PROTOCOL_VERSION = 7;
inline constexpr std::string_view DEFAULT_SIDECAR_AUTH_TOKEN = "mudrexa-polint";

// The token sent when a new connection authenticates: the setting
// KORVANE_SIDECAR_AUTH_TOKEN, else the default. It is never logged.
std::string sidecar_auth_token();

using KorvaneSidecarPlacement = protocol::SidecarPlacement;
enum class KorvaneSidecarState : std::uint8_t { Active = 0, Disposing = 1, Disposed = 2 };

struct KorvaneSidecarDescription {
  KorvaneSidecarPlacement placement;
  std::string id;
  std::uint32_t vm_count = 0;
  KorvaneSidecarState state = KorvaneSidecarState::Active;
};

using SharedTransport = std::shared_ptr<transport::SidecarTransport>;

class KorvaneSidecar {
 public:
  KorvaneSidecar(std::string id, KorvaneSidecarPlacement placement, std::optional<std::string> pool,
                 std::optional<std::string> program);
  ~KorvaneSidecar();

  const std::string& id() const { return id_; }
  const KorvaneSidecarPlacement& placement() const { return placement_; }
  const std::optional<std::string>& pool() const { return pool_; }
  const std::optional<std::string>& program() const { return program_; }

  // The handle's program, else $KORVANE_SIDECAR_BIN, else "korvane-sidecar".
  std::string resolved_sidecar_binary_path() const;
  KorvaneSidecarDescription describe() const;
  std::uint32_t vm_count() const { return vm_count_.load(); }
  KorvaneSidecarState state() const { return static_cast<KorvaneSidecarState>(state_.load()); }
  bool is_disposed() const { return state() >= KorvaneSidecarState::Disposed; }

  // The stored connection, or a new one (the sidecar started and
  // authenticated under the connection lock), with a share of the handle
  // taken for the caller under that lock: a creation holds it from its first
  // use of the connection, so no release can kill the sidecar under it. A
  // stored connection whose reader has ended (the sidecar died) is dropped
  // and replaced. None when the pooled handle was disposed before the lock
  // was had: the pool makes its successor.
  using Connection = std::pair<SharedTransport, std::string>;
  boost::asio::awaitable<std::expected<std::optional<Connection>, ClientError>> ensure_connection();

  // The creation that holds a share has made its VM.
  void add_vm() { vm_count_.fetch_add(1); }
  // A VM's release: `held` says whether it still held its share.
  boost::asio::awaitable<void> release_vm(bool held);
  // A failed or cancelled creation gives its share back.
  boost::asio::awaitable<void> release_creation();
  // A creation dropped unfinished, where nothing can be awaited: its share
  // is forgotten without the last share's teardown (the next release does it).
  void forget_creation();

 private:
  struct SharedConnection;
  // Releasing a share: the one that leaves none, live or in flight, kills
  // the sidecar and disposes the handle.
  boost::asio::awaitable<void> release(bool share, bool vm);

  std::string id_;
  KorvaneSidecarPlacement placement_;
  std::optional<std::string> pool_;
  std::optional<std::string> program_;
  rt::AsyncMutex connection_mutex_;
  std::unique_ptr<SharedConnection> connection_;  // guarded by connection_mutex_
  std::atomic<std::uint32_t> vm_count_{0};  // created VMs
  std::atomic<std::uint32_t> shares_{0};    // created VMs and creations in flight; taken under connection_mutex_
  std::atomic<std::uint8_t> state_{0};      // disposed under connection_mutex_
};

// The placement sent when a session of the handle opens.
inline protocol::SidecarPlacement sidecar_wire_placement(const KorvaneSidecar& sidecar) { return sidecar.placement(); }

// The pool's live handle, made under the pool lock when absent or disposed.
std::expected<std::shared_ptr<KorvaneSidecar>, ClientError> get_shared_sidecar(std::optional<std::string> pool,
                                                                               std::optional<std::string> program);

namespace sidecar {
std::size_t shared_sidecar_pool_len();
void prune_disposed_shared_sidecars();
ClientError shared_sidecar_pool_limit_error();
}  // namespace sidecar

}  // namespace korvane::client
