// Test equipment of the end-to-end suites: a dev host with the real plug-in
// and one factory on the dev sidecar, actors started on it, actions sent and
// their answers read back as JSON, and the host's reference and ownership
// checks when the host closes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "dev_host.hpp"
#include "engine_json.hpp"

namespace korvane::devhost {

using nlohmann::json;

struct Answer {
  bool ok = false;
  json value;        // the reply as JSON when ok
  std::string text;  // the error text otherwise
};

// A broadcast's event value. Every payload is a one-element array holding
// it, so its first byte is 0x81 whatever the event.
inline json event_of(const Broadcast& b) {
  EXPECT_TRUE(!b.payload.empty() && b.payload[0] == 0x81) << b.name << ": " << payload_json(b.payload).dump();
  json p = payload_json(b.payload);
  return p.is_array() && p.size() == 1 ? p[0] : json();
}

class ActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = std::filesystem::temp_directory_path() / (std::string("korvane-e2e-") + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter_++));
    std::filesystem::remove_all(data_dir_);
    open_host();
  }
  void TearDown() override {
    close_host();
    std::filesystem::remove_all(data_dir_);
  }
  // The factory's configuration document.
  virtual std::string factory_config() const { return R"({"mounts": [{"path": "/data", "plugin": {"id": "host_dir"}}]})"; }
  void open_host(std::string sidecar = KORVANE_DEV_SIDECAR_PATH) {
    auto host = DevHost::open(KORVANE_PLUGIN_PATH, {data_dir_, 0, 2});
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    auto config = factory_config();
    if (!loopback_exempt_.empty()) {  // fetches may reach these ports of this machine
      auto doc = json::parse(config);
      doc["loopbackExemptPorts"] = loopback_exempt_;
      config = doc.dump();
    }
    auto factory = host_->new_factory(config, sidecar);
    ASSERT_TRUE(factory) << factory.error();
    factory_ = *factory;
  }
  void close_host() {
    if (!host_) return;
    // Stopped actors shut their VMs down, which releases what the VMs held.
    for (auto* actor : actors_) {
      actor->cancel();
      EXPECT_TRUE(actor->wait_exit());
      EXPECT_TRUE(actor->wait_for([](const Records& r) { return r.retains == r.releases; }));
    }
    actors_.clear();
    host_->shutdown_plugin();
    EXPECT_EQ(host_->check(), std::vector<std::string>{}) << "seed " << host_->seed();
    host_.reset();
  }
  // A new host whose actors' fetches may reach `ports` of this machine's
  // loopback, where a test's own server listens.
  void reopen_exempting(std::vector<std::uint16_t> ports) {
    close_host();
    loopback_exempt_ = std::move(ports);
    open_host();
  }
  HostInstance& start(std::string id = "a1") {
    auto& actor = host_->run(factory_, std::move(id));
    actors_.push_back(&actor);
    return actor;
  }

  Answer call(HostInstance& actor, std::string_view name, const json& args) {
    auto bytes = action_args(args);
    EXPECT_TRUE(bytes) << bytes.error();
    const auto id = next_id_++;
    actor.push_action(id, name, *bytes);
    auto reply = actor.wait_reply(id);
    if (!reply) return {false, {}, "! no reply"};
    if (!reply->ok) return {false, {}, reply->text()};
    return {true, payload_json(reply->bytes), {}};
  }
  json ok(HostInstance& actor, std::string_view name, const json& args) {
    auto a = call(actor, name, args);
    EXPECT_TRUE(a.ok) << name << " " << args.dump() << ": " << a.text;
    return a.value;
  }
  std::string err(HostInstance& actor, std::string_view name, const json& args) {
    auto a = call(actor, name, args);
    EXPECT_FALSE(a.ok) << name << " " << args.dump() << ": " << a.value.dump();
    return a.text;
  }
  static std::vector<std::string> names(const Records& r) {
    std::vector<std::string> out;
    for (const auto& b : r.broadcasts) out.push_back(b.name);
    return out;
  }

  static inline int counter_ = 0;
  std::uint64_t next_id_ = 100;  // below: ids the tests pick
  std::vector<HostInstance*> actors_;
  std::vector<std::uint16_t> loopback_exempt_;
  std::filesystem::path data_dir_;
  std::unique_ptr<DevHost> host_;
  BreltActorFactory* factory_ = nullptr;
};

}  // namespace korvane::devhost
