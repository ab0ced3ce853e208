#include "client/core/pool.hpp"

#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "bridge/bridge_contract.hpp"
#include "client/core/replies.hpp"
#include "client/core/scopes.hpp"
#include "util/text.hpp"

namespace korvane::client {

namespace {

std::optional<std::string> text_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

struct Pool {
  std::mutex lock;  // SHARED_SIDECAR_POOL_LOCK: short map work only, never across a wait
  std::unordered_map<std::string, std::shared_ptr<KorvaneSidecar>> sidecars;  // SHARED_SIDECARS
};

Pool& pool() {
  static auto* p = new Pool();
  return *p;
}

void prune_locked(Pool& p) {
  std::vector<std::string> disposed;
  for (const auto& [name, handle] : p.sidecars)
    if (handle->is_disposed()) disposed.push_back(name);
  for (const auto& name : disposed) {
    auto it = p.sidecars.find(name);
    if (it != p.sidecars.end() && it->second->is_disposed()) p.sidecars.erase(it);
  }
}


}  // namespace

std::string sidecar_auth_token() {
  return text_env("KORVANE_SIDECAR_AUTH_TOKEN").value_or(std::string(DEFAULT_SIDECAR_AUTH_TOKEN));
}

struct KorvaneSidecar::SharedConnection {
  std::string connection_id;
  SharedTransport transport;

  // A sidecar that died or stopped reading ends one of the two tasks.
  bool alive() const { return !transport->reader_finished() && !transport->writer_finished(); }
};

KorvaneSidecar::KorvaneSidecar(std::string id, KorvaneSidecarPlacement placement, std::optional<std::string> pool,
                               std::optional<std::string> program)
    : id_(std::move(id)), placement_(std::move(placement)), pool_(std::move(pool)), program_(std::move(program)) {}

KorvaneSidecar::~KorvaneSidecar() = default;

std::string KorvaneSidecar::resolved_sidecar_binary_path() const {
  std::string program = program_ ? *program_ : text_env("KORVANE_SIDECAR_BIN").value_or("korvane-sidecar");
  return transport::resolve_sidecar_binary_path(std::move(program));
}

KorvaneSidecarDescription KorvaneSidecar::describe() const { return {placement_, id_, vm_count(), state()}; }

boost::asio::awaitable<std::expected<std::optional<KorvaneSidecar::Connection>, ClientError>>
KorvaneSidecar::ensure_connection() {
  auto guard = co_await connection_mutex_.lock();
  // Disposed while this waited: the handle's sidecar is gone for good.
  if (pool_ && is_disposed()) co_return std::nullopt;
  if (connection_ && connection_->alive()) {
    shares_.fetch_add(1);
    co_return Connection{connection_->transport, connection_->connection_id};
  }
  if (connection_) {
    // The sidecar died or stopped reading: replace it rather than hand every
    // later VM of the pool a connection that can only fail.
    connection_->transport->kill_child();
    connection_.reset();
  }

  std::string program = resolved_sidecar_binary_path();
  auto spawned = co_await transport::SidecarTransport::spawn(program);
  if (!spawned) co_return std::unexpected(ClientError::from_transport(spawned.error()));
  SharedTransport transport = std::move(*spawned);
  // Released on every failure below, which ends the new sidecar process.
  struct KillOnFailure {
    SharedTransport& t;
    bool keep = false;
    ~KillOnFailure() {
      if (!keep && t) t->kill_child();
    }
  } kill_on_failure{transport};

  auto request = protocol::RequestPayload{protocol::AuthenticateRequest{
      std::string(SIDECAR_CLIENT_NAME), sidecar_auth_token(), SIDECAR_PROTOCOL_VERSION, bridge::bridge_contract().version}};
  auto reply = expect_reply<protocol::AuthenticatedResponse>(
      co_await transport->request_wire(wire_connection_ownership("client-hint"), std::move(request)),
      "unexpected authenticate response");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  transport->set_max_frame_bytes(reply->max_frame_bytes);

  connection_ = std::make_unique<SharedConnection>(SharedConnection{reply->connection_id, transport});
  kill_on_failure.keep = true;
  shares_.fetch_add(1);
  co_return Connection{std::move(transport), std::move(reply->connection_id)};
}

namespace {
void decrement(std::atomic<std::uint32_t>& n) {
  std::uint32_t v = n.load();
  while (v > 0 && !n.compare_exchange_weak(v, v - 1)) {
  }
}
}  // namespace

boost::asio::awaitable<void> KorvaneSidecar::release_vm(bool held) { return release(held, held); }

boost::asio::awaitable<void> KorvaneSidecar::release_creation() { return release(true, false); }

void KorvaneSidecar::forget_creation() { decrement(shares_); }

boost::asio::awaitable<void> KorvaneSidecar::release(bool share, bool vm) {
  if (vm) decrement(vm_count_);
  if (share) decrement(shares_);
  if (shares_.load() != 0) co_return;
  auto guard = co_await connection_mutex_.lock();
  // A creation took a share while this waited: the sidecar is its now.
  if (shares_.load() != 0) co_return;
  if (auto connection = std::move(connection_)) connection->transport->kill_child();
  if (is_disposed()) co_return;
  state_.store(static_cast<std::uint8_t>(KorvaneSidecarState::Disposing));
  vm_count_.store(0);
  state_.store(static_cast<std::uint8_t>(KorvaneSidecarState::Disposed));
  if (!pool_) co_return;
  Pool& p = client::pool();
  std::lock_guard lock(p.lock);
  if (auto it = p.sidecars.find(*pool_); it != p.sidecars.end() && it->second.get() == this) p.sidecars.erase(it);
}

std::expected<std::shared_ptr<KorvaneSidecar>, ClientError> get_shared_sidecar(std::optional<std::string> pool_name,
                                                                               std::optional<std::string> program) {
  std::string name = pool_name ? std::move(*pool_name) : std::string(DEFAULT_SIDECAR_POOL);
  Pool& p = pool();
  std::lock_guard lock(p.lock);
  auto found = p.sidecars.find(name);
  if (found != p.sidecars.end() && !found->second->is_disposed()) return found->second;
  prune_locked(p);
  const std::size_t count = p.sidecars.size();
  auto placement = protocol::PlacementShared{name.empty() ? std::nullopt : std::optional(name)};
  auto handle = std::make_shared<KorvaneSidecar>("korvane-shared-sidecar:" + name, std::move(placement), name,
                                                 std::move(program));
  auto [it, inserted] = p.sidecars.try_emplace(name, handle);
  if (inserted) {
    if (count > SHARED_SIDECAR_POOL_LIMIT - 1) {
      p.sidecars.erase(it);
      return std::unexpected(sidecar::shared_sidecar_pool_limit_error());
    }
    return handle;
  }
  if (it->second->is_disposed()) it->second = handle;
  return it->second;
}

namespace sidecar {

std::size_t shared_sidecar_pool_len() {
  Pool& p = pool();
  std::lock_guard lock(p.lock);
  return p.sidecars.size();
}

void prune_disposed_shared_sidecars() {
  Pool& p = pool();
  std::lock_guard lock(p.lock);
  prune_locked(p);
}

ClientError shared_sidecar_pool_limit_error() {
  return ClientError::Sidecar{"shared sidecar pool limit exceeded: at most " +
                              std::to_string(SHARED_SIDECAR_POOL_LIMIT) + " pools can be cached"};
}

}  // namespace sidecar

}  // namespace korvane::client
