// Korvane: the client object of one guest VM, every concern wired onto one
// handle. `create` brings the VM up with all of them and is its only
// constructor; `shutdown` (the core's) is its only teardown.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "client/acp/sessions.hpp"
#include "client/core/vm.hpp"
#include "client/cron/cron_jobs.hpp"
#include "client/files/guest_files.hpp"
#include "client/processes/processes.hpp"

namespace korvane::client {

class Korvane final : public GuestFiles, public Processes, public Sessions, public CronJobs {
 public:
  static boost::asio::awaitable<std::expected<Korvane, ClientError>> create(KorvaneConfig config,
                                                                            rt::CancellationToken cancel = {});
  // The concerns every client object's VM is made with, in creation order.
  static std::span<const Concern> concerns();

  // A VM still in the registries, made by `create`.
  explicit Korvane(Vm vm) : Vm(vm), GuestFiles(vm), Processes(vm), Sessions(vm), CronJobs(vm) {}
};

}  // namespace korvane::client
