// The shell actions end to end: the dev host sends them to the real plug-in,
// whose shells run on terminals in the dev sidecar's sandbox; their output
// and exit come back as broadcasts. Refused starts, bad arguments, unknown
// ids, and a sleep while a shell is open and a waitShell pending.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "actor_fixture.hpp"
#include "dev_host.hpp"
#include "engine_json.hpp"
#include "util/base64.hpp"

namespace korvane::devhost {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ShellActions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("korvane-shells-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (host_) {
      actor_->cancel();
      EXPECT_TRUE(actor_->wait_exit());
      EXPECT_TRUE(actor_->wait_for([](const Records& r) { return r.retains == r.releases; }));
      host_->shutdown_plugin();
      EXPECT_EQ(host_->check(), std::vector<std::string>{}) << "seed " << host_->seed();
      host_.reset();
    }
    std::filesystem::remove_all(dir_);
  }
  // An actor on a dev sidecar started with `sidecar_env`.
  void start(const std::string& sidecar_env = "") {
    std::string program = KORVANE_DEV_SIDECAR_PATH;
    if (!sidecar_env.empty()) {
      program = (dir_ / "sidecar.sh").string();
      std::ofstream(program) << "#!/bin/sh\nexec env " << sidecar_env << " '" << KORVANE_DEV_SIDECAR_PATH
                             << "' \"$@\"\n";
      std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    auto host = DevHost::open(KORVANE_PLUGIN_PATH, {dir_ / "data", 0, 2});
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    auto factory = host_->new_factory("{}", program);
    ASSERT_TRUE(factory) << factory.error();
    actor_ = &host_->run(*factory, "a1");
  }

  std::uint64_t send(std::string_view name, const json& args) {
    auto bytes = action_args(args);
    EXPECT_TRUE(bytes) << bytes.error();
    const auto id = next_id_++;
    actor_->push_action(id, name, *bytes);
    return id;
  }
  // The reply to `id`: ok with its JSON value, or the error text.
  std::pair<bool, json> reply(std::uint64_t id, std::chrono::milliseconds limit = 20s) {
    auto r = actor_->wait_reply(id, limit);
    if (!r) return {false, "! no reply"};
    if (!r->ok) return {false, r->text()};
    return {true, payload_json(r->bytes)};
  }
  json ok(std::string_view name, const json& args) {
    auto [good, value] = reply(send(name, args));
    EXPECT_TRUE(good) << name << " " << args.dump() << ": " << value.dump();
    return value;
  }
  std::string err(std::string_view name, const json& args) {
    auto [good, value] = reply(send(name, args));
    EXPECT_FALSE(good) << name << " " << args.dump() << ": " << value.dump();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  // The payloads of the broadcasts named `name`.
  std::vector<json> broadcasts(std::string_view name) const { return broadcasts(actor_->records(), name); }
  static std::vector<json> broadcasts(const Records& r, std::string_view name) {
    std::vector<json> out;
    for (const auto& b : r.broadcasts)
      if (b.name == name) out.push_back(event_of(b));
    return out;
  }
  // What "shellData" broadcasts have shown of one shell.
  std::string screen(const std::string& shell) const { return screen(actor_->records(), shell); }
  static std::string screen(const Records& r, const std::string& shell) {
    std::string out;
    for (const auto& p : broadcasts(r, "shellData")) {
      if (p["shellId"] != shell) continue;
      auto bytes = util::base64_decode(p["data"][1].get<std::string>());
      if (bytes) out.append(bytes->begin(), bytes->end());
    }
    return out;
  }
  bool shows(const std::string& shell, const std::string& text) {
    return actor_->wait_for([&](const Records& r) { return screen(r, shell).find(text) != std::string::npos; }, 20s);
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<DevHost> host_;
  HostInstance* actor_ = nullptr;
  std::uint64_t next_id_ = 100;
};

TEST_F(ShellActions, AShellTypesResizesExitsAndIsWaitedFor) {
  start();
  EXPECT_EQ(ok("openShell", json::array()), json({{"shellId", "shell-1"}}));
  EXPECT_TRUE(ok("writeShell", {"shell-1", "echo hi\n"}).is_null());
  EXPECT_TRUE(shows("shell-1", "hi\r\n")) << screen("shell-1");
  EXPECT_TRUE(ok("resizeShell", {"shell-1", 120, 40}).is_null());
  // Text and bytes write the same.
  EXPECT_TRUE(ok("writeShell", {"shell-1", json::array({"$Uint8Array", util::base64_encode("stty size\n")})}).is_null());
  EXPECT_TRUE(shows("shell-1", "40 120")) << screen("shell-1");

  const auto waiting = send("waitShell", {"shell-1"});
  EXPECT_TRUE(ok("writeShell", {"shell-1", "exit 3\n"}).is_null());
  EXPECT_EQ(reply(waiting), (std::pair<bool, json>{true, 3}));
  ASSERT_TRUE(actor_->wait_for([](const Records& r) { return !broadcasts(r, "shellExit").empty(); }));
  EXPECT_EQ(broadcasts("shellExit")[0], json({{"shellId", "shell-1"}, {"exitCode", 3}}));
  // The bytes the engine's clients get: [{"shellId": "shell-1", "exitCode": 3}].
  const Bytes exit_payload = {0x81, 0xA2, 0x67, 's', 'h', 'e', 'l', 'l', 'I', 'd', 0x67, 's', 'h', 'e',
                              'l',  'l',  '-',  '1', 0x68, 'e', 'x', 'i', 't', 'C', 'o', 'd', 'e', 0x03};
  for (const auto& b : actor_->records().broadcasts)
    if (b.name == "shellExit") { EXPECT_EQ(b.payload, exit_payload); }
  // After the exit, from the log of exits.
  EXPECT_EQ(ok("waitShell", {"shell-1"}), 3);
  EXPECT_EQ(err("writeShell", {"shell-1", "x"}), "shell not found: shell-1");

  // Options: a size given up front, a command of one's own.
  EXPECT_EQ(ok("openShell", {{{"cols", 70}, {"rows", 20}}}), json({{"shellId", "shell-2"}}));
  ok("writeShell", {"shell-2", "stty size; echo $COLUMNS\n"});
  EXPECT_TRUE(shows("shell-2", "20 70\r\n70")) << screen("shell-2");
  EXPECT_EQ(ok("openShell", {{{"command", "sh"}, {"args", {"-c", "echo err >&2; exit 5"}}}}),
            json({{"shellId", "shell-3"}}));
  EXPECT_EQ(ok("waitShell", {"shell-3"}), 5);
  // The terminal carries both streams; its output pump may broadcast the last
  // chunk after waitShell has answered.
  EXPECT_TRUE(shows("shell-3", "err")) << screen("shell-3");
  EXPECT_TRUE(ok("closeShell", {"shell-2"}).is_null());
}

TEST_F(ShellActions, UnknownIdsBadSizesAndClosing) {
  start();
  for (const char* action : {"closeShell", "waitShell"})
    EXPECT_EQ(err(action, {"shell-9"}), "shell not found: shell-9") << action;
  EXPECT_EQ(err("writeShell", {"shell-9", "x"}), "shell not found: shell-9");
  EXPECT_EQ(err("resizeShell", {"shell-9", 1, 1}), "shell not found: shell-9");
  EXPECT_NE(err("openShell", {{{"cols", 70000}}}).find("decode positional action args"), std::string::npos);
  EXPECT_NE(err("openShell", {{{"rows", -1}}}), "");
  // Out of range fails the decoding, before any lookup; the edges decode.
  EXPECT_NE(err("resizeShell", {"shell-9", 65536, 10}), "shell not found: shell-9");
  EXPECT_EQ(err("resizeShell", {"shell-9", 0, 65535}), "shell not found: shell-9");

  EXPECT_EQ(ok("openShell", json::array({nullptr})), json({{"shellId", "shell-1"}}));
  EXPECT_TRUE(ok("closeShell", {"shell-1"}).is_null());
  EXPECT_EQ(err("closeShell", {"shell-1"}), "shell not found: shell-1");
  EXPECT_EQ(err("waitShell", {"shell-1"}), "shell not found: shell-1");
  ASSERT_TRUE(actor_->wait_for([](const Records& r) { return !broadcasts(r, "shellExit").empty(); }));
  EXPECT_EQ(ok("waitShell", {"shell-1"}), broadcasts("shellExit")[0]["exitCode"]);
}

TEST_F(ShellActions, ARefusedStartAnswersItsWritesAndWaitsWithErrors) {
  start("KORVANE_DEV_SIDECAR_REJECT=ExecuteRequest");
  EXPECT_EQ(ok("openShell", json::array({json::object()})), json({{"shellId", "shell-1"}}));
  // Queued behind the start and failed with it, or sent after the shell was
  // removed: an error either way, never a hang.
  const auto written = err("writeShell", {"shell-1", "echo hi\n"});
  EXPECT_TRUE(written == "kernel error [rejected]: dev sidecar rejects ExecuteRequest" ||
              written == "shell not found: shell-1")
      << written;
  EXPECT_EQ(err("waitShell", {"shell-1"}), "shell not found: shell-1");
  EXPECT_TRUE(broadcasts("shellExit").empty());
  EXPECT_TRUE(broadcasts("shellData").empty());
}

TEST_F(ShellActions, SleepWithAnOpenShellEndsWithinTheBoundAndAnswersThePendingWait) {
  start();
  ok("openShell", json::array());
  ok("writeShell", {"shell-1", "echo up\n"});
  ASSERT_TRUE(shows("shell-1", "up"));
  const auto waiting = send("waitShell", {"shell-1"});
  const auto before = std::chrono::steady_clock::now();
  actor_->push_event(BRELT_EVENT_SLEEP, 1);
  ASSERT_TRUE(actor_->wait_reply(1, 30s));
  // The open shell's pump holds the shutdown for at most its 5 s bound.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  EXPECT_EQ(reply(waiting), (std::pair<bool, json>{false, "korvane vm shut down before the reply"}));
  // A new VM numbers its shells from 1 again.
  EXPECT_EQ(ok("openShell", json::array()), json({{"shellId", "shell-1"}}));
  EXPECT_TRUE(ok("closeShell", {"shell-1"}).is_null());
}

}  // namespace
}  // namespace korvane::devhost
