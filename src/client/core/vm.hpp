// Vm: the client's handle on one guest VM, a shared handle to its
// KorvaneInner record. The core brings the VM up on a pooled sidecar and
// tears it down; what a VM does beyond that (files, processes, agent
// sessions, cron jobs, host tools) belongs to concerns, which join creation
// and shutdown through the steps of a `Concern` and keep their state in the
// record's `concerns`, by type. The core names none of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/config/config.hpp"
#include "client/core/client_error.hpp"
#include "client/core/pool.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace korvane::client {

struct ProjectedAgent {
  std::string id;
  std::string acp_entrypoint;
  std::string adapter_entrypoint;
  friend bool operator==(const ProjectedAgent&, const ProjectedAgent&) = default;
};

// One state per concern type, made while the record is built and before it
// is shared, so reads need no lock.
class ConcernStates {
 public:
  template <class T>
  T& emplace() {
    const std::size_t key = key_of<T>();
    if (slots_.size() <= key) slots_.resize(key + 1);
    slots_[key] = std::make_shared<T>();
    return *static_cast<T*>(slots_[key].get());
  }
  template <class T>
  T* find() const {
    const std::size_t key = key_of<T>();
    return key < slots_.size() ? static_cast<T*>(slots_[key].get()) : nullptr;
  }
  // A concern's calls reach only VMs its steps were given to: a missing
  // state is a wiring fault, not input, and stops here rather than later.
  template <class T>
  T& get() const {
    T* state = find<T>();
    if (!state) std::abort();
    return *state;
  }

 private:
  template <class T>
  static std::size_t key_of() {
    static const std::size_t key = next_key();
    return key;
  }
  static std::size_t next_key();
  std::vector<std::shared_ptr<void>> slots_;
};

struct KorvaneInner;

// What a concern adds to a VM's creation and shutdown; every step may be
// left out. Creation runs the steps in the order the concerns are given,
// shutdown in the reverse order. The concerns' list must outlive the VMs
// made with it.
struct Concern {
  // Makes the concern's state in a new record, before anything is sent.
  void (*install)(KorvaneInner&) = nullptr;
  // Once the VM is configured and before it counts: a failure undoes the
  // creation like any failed step.
  boost::asio::awaitable<std::expected<void, ClientError>> (*configure)(std::shared_ptr<KorvaneInner>) = nullptr;
  // Once the VM counts and is in the registries; cannot fail.
  void (*start)(const std::shared_ptr<KorvaneInner>&) = nullptr;
  // First of the shutdown, before the VM's tasks get their bounded time.
  void (*stop)(const std::shared_ptr<KorvaneInner>&) = nullptr;
  // After the VM is disposed: out of the concern's process-wide registries.
  void (*leave)(KorvaneInner&) = nullptr;
};

// Lock order, outer first: a concern's locks (each concern writes its own
// order where it declares them), then tasks_mutex, projected_mutex or
// sidecar_slot_mutex, which are leaves: taken alone, and nothing is awaited
// or called out under them.
struct KorvaneInner {
  SharedTransport transport;
  std::string connection_id;
  std::string session_id;
  std::string vm_id;

  mutable std::mutex projected_mutex;
  std::map<std::string, std::string> projected_commands;  // name to guest path
  std::vector<ProjectedAgent> projected_agents;

  // Background tasks of the VM's concerns (shell and terminal pumps), by a
  // number the concern gives; shutdown gives them a bounded time.
  std::mutex tasks_mutex;
  std::unordered_map<std::uint64_t, rt::Task<void>> tasks;

  std::shared_ptr<const KorvaneConfig> config;
  std::shared_ptr<KorvaneSidecar> sidecar;
  std::mutex sidecar_slot_mutex;
  std::shared_ptr<KorvaneSidecar> sidecar_slot;  // the VM's share, until shutdown
  std::atomic<bool> shutdown_started{false};

  // The runtime the VM was created on: detached tasks of its concerns start
  // there, whichever thread asks for them.
  rt::Executor executor;
  // The concerns' steps (static storage of whoever wired them) and states.
  std::span<const Concern> steps;
  ConcernStates concerns;
};

class Vm {
 public:
  // When `cancel` fires part-way, creation stops at its current wait, undoes
  // what it did (the VM disposed, its entries removed), gives its share of
  // the pooled sidecar back, and fails with "vm creation cancelled". A
  // failed creation undoes and gives back the same way.
  static boost::asio::awaitable<std::expected<Vm, ClientError>> create(KorvaneConfig config,
                                                                       std::span<const Concern> concerns,
                                                                       rt::CancellationToken cancel = {});
  // A record made outside creation (tests of one concern), with the
  // concerns' states installed; `concerns` must outlive it.
  static std::shared_ptr<KorvaneInner> make_record(std::span<const Concern> concerns);

  // Only the first call does anything; every call succeeds.
  boost::asio::awaitable<std::expected<void, ClientError>> shutdown() const;

  // A handle on a VM still in the registries (background tasks and the
  // sidecar's requests hold only the record).
  explicit Vm(std::shared_ptr<KorvaneInner> inner) : inner_(std::move(inner)) {}
  Vm(const Vm&) = default;
  Vm(Vm&&) = default;
  // Assignment copies even from an rvalue: a class with this virtual base on
  // several paths assigns it once per path, and a second move would take it
  // from an emptied source.
  Vm& operator=(const Vm&) = default;

  const std::shared_ptr<KorvaneInner>& inner() const { return inner_; }
  template <class T>
  T& state() const {
    return inner_->concerns.get<T>();
  }
  const std::string& vm_id() const { return inner_->vm_id; }
  const std::string& session_id() const { return inner_->session_id; }
  const std::string& connection_id() const { return inner_->connection_id; }
  protocol::VmOwnership vm_ownership() const;

 protected:
  std::shared_ptr<KorvaneInner> inner_;
};

}  // namespace korvane::client
