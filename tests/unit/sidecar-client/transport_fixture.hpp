// Test equipment for the transport: running coroutines on a runtime with a
// bounded wait, a transport on the dev sidecar with chosen fault switches, a
// connection brought up to a VM, and a captured log.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/run_task.hpp"
#include "sidecar-client/sidecar_transport.hpp"

namespace korvane::transport::testing {

using namespace std::chrono_literals;
namespace protocol = korvane::protocol;
using Env = std::vector<std::pair<std::string, std::string>>;

using korvane::testing::run;

inline std::shared_ptr<SidecarTransport> start_dev_sidecar(rt::Runtime& runtime, Env env = {}) {
  auto transport =
      SidecarTransport::spawn_with({.program = KORVANE_DEV_SIDECAR_PATH, .env_overrides = std::move(env)},
                                   runtime.executor());
  if (!transport) throw std::runtime_error(transport.error().message());
  return *transport;
}

// The ids of a VM brought up on a connection.
struct VmIds {
  std::string connection, session, vm;
  protocol::OwnershipScope scope() const { return protocol::vm_scope(connection, session, vm); }
};

boost::asio::awaitable<std::string> authenticate(SidecarTransport& t);
boost::asio::awaitable<VmIds> bring_up_vm(SidecarTransport& t);

protocol::RequestPayload stdin_write(std::string process_id, std::size_t bytes);

// Warnings of the transport, as "message field=value ..." lines.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
  // Waits (bounded) for a line containing `needle`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 5s) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace korvane::transport::testing
