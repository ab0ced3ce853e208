// Test equipment: one dev sidecar child driven frame by frame over its
// protocol with the project's codec. JS bridge calls of a host-served root
// are answered by the real file store over an in-memory SQLite database.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "actor-plugin/persistence/fs_ops.hpp"
#include "support/memory_sql.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::devsidecar::testing {

namespace protocol = korvane::protocol;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The file store of one actor, in memory, answering bridge calls at once.
class MemoryStore {
 public:
  // One bridge call, as the actor answers it.
  protocol::JsBridgeResultResponse call(const protocol::JsBridgeCallRequest& request) {
    ++calls;
    boost::asio::io_context io;
    auto args = Json::parse(request.args, nullptr, false);
    auto answer = boost::asio::co_spawn(io, persistence::handle_fs_call(sql_, request.operation, args),
                                        boost::asio::use_future);
    io.run();
    auto result = answer.get();
    protocol::JsBridgeResultResponse out{request.call_id, {}, {}};
    if (!result) out.error = result.error();
    else if (*result) out.result = result->value().dump();
    return out;
  }
  // Content of a stored file, or none.
  std::optional<std::string> file(const std::string& path) {
    auto r = call({"t", "root", "readFile", Json{{"path", path}}.dump()});
    if (!r.result) return std::nullopt;
    auto text = Json::parse(*r.result).get<std::string>();
    std::string out;
    for (auto b : *util_base64_decode(text)) out.push_back(static_cast<char>(b));
    return out;
  }
  void write(const std::string& path, std::string_view bytes);
  int calls = 0;

 private:
  static std::optional<std::vector<std::uint8_t>> util_base64_decode(const std::string& text);
  korvane::testing::MemorySql sql_;
};

struct Run {
  std::string out, err;
  int code = -1000;
};

class DevSidecar {
 public:
  explicit DevSidecar(std::map<std::string, std::string> env = {});
  ~DevSidecar();
  DevSidecar(const DevSidecar&) = delete;
  DevSidecar& operator=(const DevSidecar&) = delete;

  pid_t pid() const { return pid_; }

  // Authenticates, opens a session and creates a VM (a host-served root
  // when `bridge_root`), waiting for it to be ready; the VM's scope after.
  protocol::OwnershipScope open_vm(bool bridge_root = false);

  // Sends a request and waits for its answer, answering bridge calls and
  // keeping events meanwhile.
  protocol::ResponsePayload request(protocol::RequestPayload payload, protocol::OwnershipScope scope,
                                    std::chrono::milliseconds limit = 20s);
  std::int64_t send(protocol::RequestPayload payload, const protocol::OwnershipScope& scope);
  // The next frame within the limit (none when the sidecar is silent or gone).
  std::optional<protocol::ProtocolFrame> next(Clock::time_point deadline);
  // The answer to request `id` (bridge calls answered, events kept).
  std::optional<protocol::ResponsePayload> answer_to(std::int64_t id, Clock::time_point deadline);
  // Waits until `done` holds of the kept events, pumping frames.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

  // Runs a process to its end: its output per stream and its exit code.
  Run exec(const protocol::OwnershipScope& vm, std::string command, std::vector<std::string> args = {},
           protocol::TextMap env = {}, std::optional<std::string> cwd = std::nullopt, std::string stdin_bytes = {});
  // Output and exit of one process id among the kept events (removed).
  Run collect(const std::string& id);
  bool exited(const std::string& id) const;

  std::deque<protocol::EventFrame> events;
  MemoryStore store;
  std::string next_process_id() { return "proc-" + std::to_string(++processes_); }

 private:
  void write_all(const std::vector<std::uint8_t>& bytes);
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::int64_t next_id_ = 1;
  std::string connection_, session_;
  int processes_ = 0;
  protocol::WireFrameCodec codec_{64u << 20};
};

}  // namespace korvane::devsidecar::testing
