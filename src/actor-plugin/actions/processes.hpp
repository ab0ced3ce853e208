// The process actions: their option records, reply and event records, the
// handlers the dispatcher calls, and the pumps that turn a spawned process's
// output and exit into "processOutput" and "processExit" broadcasts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin-abi/cbor_record.hpp"
#include "actor-plugin/actions/action_call.hpp"
#include "actor-plugin/actions/args.hpp"
#include "actor-plugin/actions/vars.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/logger.hpp"
#include "actor-plugin/vm/actor_vm.hpp"

namespace korvane::plugin::actions {

struct ExecActionOptions {
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  static constexpr std::string_view record_name = "ExecActionOptions";
  static constexpr auto fields =
      std::tuple{abi::codec::field("env", &ExecActionOptions::env, abi::codec::defaulted),
                 abi::codec::field("cwd", &ExecActionOptions::cwd, abi::codec::defaulted)};
};

struct SpawnActionOptions {
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::optional<bool> stream_stdin;
  static constexpr std::string_view record_name = "SpawnActionOptions";
  static constexpr auto fields =
      std::tuple{abi::codec::field("env", &SpawnActionOptions::env, abi::codec::defaulted),
                 abi::codec::field("cwd", &SpawnActionOptions::cwd, abi::codec::defaulted),
                 abi::codec::field("streamStdin", &SpawnActionOptions::stream_stdin, abi::codec::defaulted)};
};

struct ExecResultDto {
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  static constexpr std::string_view record_name = "ExecResultDto";
  static constexpr auto fields = std::tuple{abi::codec::field("exitCode", &ExecResultDto::exit_code),
                                            abi::codec::field("stdout", &ExecResultDto::stdout_text),
                                            abi::codec::field("stderr", &ExecResultDto::stderr_text)};
};

struct SpawnReplyDto {
  std::uint32_t pid = 0;
  static constexpr std::string_view record_name = "SpawnReplyDto";
  static constexpr auto fields = std::tuple{abi::codec::field("pid", &SpawnReplyDto::pid)};
};

struct ProcessOutputEvent {
  std::uint32_t pid = 0;
  std::string stream;
  std::vector<std::uint8_t> data;
  static constexpr std::string_view record_name = "ProcessOutputEvent";
  static constexpr auto fields = std::tuple{abi::codec::field("pid", &ProcessOutputEvent::pid),
                                            abi::codec::field("stream", &ProcessOutputEvent::stream),
                                            abi::codec::field("data", &ProcessOutputEvent::data)};
};

struct ProcessExitEvent {
  std::uint32_t pid = 0;
  std::int32_t exit_code = 0;
  static constexpr std::string_view record_name = "ProcessExitEvent";
  static constexpr auto fields = std::tuple{abi::codec::field("pid", &ProcessExitEvent::pid),
                                            abi::codec::field("exitCode", &ProcessExitEvent::exit_code)};
};

namespace process {

using actions::ActionCall;

boost::asio::awaitable<void> exec(ActionCall c);
boost::asio::awaitable<void> spawn(ActionCall c);
boost::asio::awaitable<void> get_process(ActionCall c);
boost::asio::awaitable<void> wait_process(ActionCall c);
boost::asio::awaitable<void> kill_process(ActionCall c);
boost::asio::awaitable<void> stop_process(ActionCall c);
boost::asio::awaitable<void> write_process_stdin(ActionCall c);
boost::asio::awaitable<void> close_process_stdin(ActionCall c);
boost::asio::awaitable<void> list_processes(ActionCall c);
boost::asio::awaitable<void> all_processes(ActionCall c);
boost::asio::awaitable<void> process_tree(ActionCall c);

}  // namespace process

namespace shell {
// Encodes and broadcasts one event, wrapped as every broadcast is; a payload
// that cannot be encoded is dropped with a warning.
template <class Payload>
void broadcast_event(const HostCtx& ctx, std::string_view name, const Payload& payload) {
  auto encoded = abi::codec::encode_broadcast(payload);
  if (!encoded) {
    log_line(spdlog::level::warn, "korvane_actor_plugin::actions::shell", "failed to encode shell event broadcast",
             {{"error", encoded.error().chain_text()}});
    return;
  }
  ctx.broadcast(name, std::move(*encoded));
}
}  // namespace shell

}  // namespace korvane::plugin::actions
