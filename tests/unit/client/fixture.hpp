// Test equipment for the client core: coroutines run on a runtime with a
// bounded wait, dev sidecars started with chosen settings through a small
// launcher script, pools of their own per test, and a loopback HTTP server.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/korvane.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/run_task.hpp"
#include "support/eventually.hpp"

namespace korvane::client::testing {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

using korvane::testing::run;

// A directory of one test: launcher scripts, the sidecar's request log and
// its VM directories live here.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A launcher of the dev sidecar with `env` set; its requests are logged
  // to log_path().
  std::string sidecar_program(const Env& env = {});
  // A configuration on a pool of this test (named `pool` within it).
  KorvaneConfig config(const Env& env = {}, const std::string& pool = "p");
  std::filesystem::path log_path() const { return dir_ / "requests.log"; }
  std::filesystem::path vm_dir() const { return dir_ / "vms"; }
  // Requests of `kind` in the sidecar's log.
  int logged(std::string_view kind) const;

  Korvane create(KorvaneConfig c);
  std::expected<Korvane, ClientError> try_create(KorvaneConfig c, std::chrono::seconds limit = 30s);
  void shutdown(const Korvane& vm);

  rt::Runtime runtime_{4};
  std::filesystem::path dir_;
  std::string pool_prefix_;
  int scripts_ = 0;
};

// Answers every connection with what `respond` makes of the request head.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::function<std::string(const std::string& request)> respond);
  ~LoopbackHttpServer();
  std::uint16_t port() const { return port_; }
  // The last request received, head and body.
  std::string last_request() const;

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string last_;
  std::function<std::string(const std::string&)> respond_;
};

bool process_gone(pid_t pid, std::chrono::milliseconds limit = 5000ms);

}  // namespace korvane::client::testing
