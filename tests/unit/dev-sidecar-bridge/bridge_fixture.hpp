// Test equipment: a VM on the dev sidecar whose root the host serves, its JS
// bridge calls answered by the file store over an in-memory SQLite database
// (the dev host's), recorded, and optionally held or answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "actor-plugin/persistence/fs_ops.hpp"
#include "support/memory_sql.hpp"
#include "client/config/config_services.hpp"
#include "client/korvane.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "util/base64.hpp"

namespace korvane::devsidecar::testing {

using Json = nlohmann::json;
using Op = protocol::GuestFilesystemOperation;
using Request = protocol::GuestFilesystemCallRequest;
using Reply = protocol::GuestFilesystemResultResponse;
using Answer = std::expected<std::optional<Json>, std::string>;

using MemorySql = korvane::testing::MemorySql;

// The actor's side of the bridge: every call recorded, then answered by
// `hold` (when it gives an answer) or by the file store.
struct StoreBridge : client::JsBridgeCallback {
  MemorySql sql;
  std::vector<client::SidecarJsBridgeCall> calls;
  std::function<boost::asio::awaitable<std::optional<Answer>>(const client::SidecarJsBridgeCall&)> hold;

  boost::asio::awaitable<Answer> call(client::SidecarJsBridgeCall c) override {
    calls.push_back(c);
    if (hold)
      if (auto answer = co_await hold(c)) co_return std::move(*answer);
    co_return co_await persistence::handle_fs_call(sql, c.operation, c.args);
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.operation);
    return out;
  }
};

inline std::string b64(std::string_view bytes) { return util::base64_encode(bytes); }
inline std::string unb64(const std::string& text) {
  auto bytes = util::base64_decode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class BridgeRoot : public ::testing::Test {
 protected:
  void SetUp() override { vm_.emplace(create(root_config())); }
  void TearDown() override {
    if (vm_) {
      EXPECT_TRUE(run(vm_->shutdown()).has_value());
    }
  }

  // The plug-in's default root: native, served through the JS bridge.
  client::KorvaneConfig root_config(bool read_only = false) {
    client::KorvaneConfig c;
    c.root_filesystem.type = client::RootFilesystemKind::Native;
    c.root_filesystem.native_plugin = client::MountPlugin{"js_bridge", Json{{"mountId", "korvane-actor-root"}}};
    if (read_only) c.root_filesystem.mode = client::RootFilesystemMode::ReadOnly;
    c.js_bridge = bridge_;
    // One sidecar per test, shared by its VMs.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    c.sidecar = client::SharedSidecarPool{std::string("bridge:") + info->test_suite_name() + "." + info->name() +
                                          ":" + std::to_string(::getpid())};
    c.sidecar_program = KORVANE_DEV_SIDECAR_PATH;
    return c;
  }
  client::Korvane create(client::KorvaneConfig c) {
    auto vm = run(client::Korvane::create(std::move(c)));
    if (!vm) throw std::runtime_error("creation failed: " + vm.error().message());
    return std::move(*vm);
  }

  // Runs `body` on the runtime, within a bounded wait.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    auto task = rt::spawn(runtime_.executor(),
                          [](boost::asio::awaitable<T> body, std::shared_ptr<std::promise<T>> done)
                              -> boost::asio::awaitable<void> { done->set_value(co_await std::move(body)); }(
                              std::move(body), done));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      task.abort();
      ADD_FAILURE() << "the call did not finish within 30 s";
      throw std::runtime_error("timed out");
    }
    return future.get();
  }

  static Request request(Op op, std::string path, const std::function<void(Request&)>& fill = {}) {
    auto r = client::Korvane::fs_request(op, std::move(path));
    if (fill) fill(r);
    return r;
  }
  std::expected<Reply, client::Failure> call(Op op, std::string path, const std::function<void(Request&)>& fill = {}) {
    return run(vm_->guest_fs_call(request(op, std::move(path), fill)));
  }
  // The reply of a call that must succeed.
  Reply ok(Op op, std::string path, const std::function<void(Request&)>& fill = {}) {
    auto r = call(op, path, fill);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().outermost());
    return r ? std::move(*r) : Reply{};
  }
  // The kernel error (code and message) of a call that must fail.
  client::ClientError::Kernel err(Op op, std::string path, const std::function<void(Request&)>& fill = {}) {
    auto r = call(op, path, fill);
    EXPECT_FALSE(r.has_value()) << path;
    if (r) return {};
    const auto* cause = r.error().client_error();
    const auto* kernel = cause ? cause->as<client::ClientError::Kernel>() : nullptr;
    EXPECT_NE(kernel, nullptr) << r.error().outermost();
    return kernel ? *kernel : client::ClientError::Kernel{};
  }

  void write(const std::string& path, std::string bytes) {
    ok(Op::WriteFile, path, [&](Request& r) {
      r.content = b64(bytes);
      r.encoding = protocol::ContentEncoding::Base64;
    });
  }
  std::string read(const std::string& path) { return unb64(ok(Op::ReadFile, path).content.value_or("")); }
  void mkdir(const std::string& path) { ok(Op::Mkdir, path, [](Request& r) { r.recursive = true; }); }

  rt::Runtime runtime_{1};  // one thread: the in-memory database is not shared across threads
  std::shared_ptr<StoreBridge> bridge_ = std::make_shared<StoreBridge>();
  std::optional<client::Korvane> vm_;
};

}  // namespace korvane::devsidecar::testing
