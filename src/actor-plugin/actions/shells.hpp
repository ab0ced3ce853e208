// The shell actions: openShell, writeShell, resizeShell, closeShell and
// waitShell, their records, and the three pumps of every opened shell that
// broadcast "shellData", "shellStderr" and "shellExit".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin/actions/processes.hpp"
#include "client/korvane.hpp"

namespace korvane::plugin::actions {

struct OpenShellActionOptions {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  static constexpr std::string_view record_name = "OpenShellActionOptions";
  static constexpr auto fields =
      std::tuple{abi::codec::field("command", &OpenShellActionOptions::command, abi::codec::defaulted),
                 abi::codec::field("args", &OpenShellActionOptions::args, abi::codec::defaulted),
                 abi::codec::field("env", &OpenShellActionOptions::env, abi::codec::defaulted),
                 abi::codec::field("cwd", &OpenShellActionOptions::cwd, abi::codec::defaulted),
                 abi::codec::field("cols", &OpenShellActionOptions::cols, abi::codec::defaulted),
                 abi::codec::field("rows", &OpenShellActionOptions::rows, abi::codec::defaulted)};
};

struct OpenShellReply {
  std::string shell_id;
  static constexpr std::string_view record_name = "OpenShellReply";
  static constexpr auto fields = std::tuple{abi::codec::field("shellId", &OpenShellReply::shell_id)};
};

struct ShellDataEvent {
  std::string shell_id;
  std::vector<std::uint8_t> data;
  static constexpr std::string_view record_name = "ShellDataEvent";
  static constexpr auto fields = std::tuple{abi::codec::field("shellId", &ShellDataEvent::shell_id),
                                            abi::codec::field("data", &ShellDataEvent::data)};
};

struct ShellExitEvent {
  std::string shell_id;
  std::int32_t exit_code = 0;
  static constexpr std::string_view record_name = "ShellExitEvent";
  static constexpr auto fields = std::tuple{abi::codec::field("shellId", &ShellExitEvent::shell_id),
                                            abi::codec::field("exitCode", &ShellExitEvent::exit_code)};
};

namespace shell {

// Opens the shell, subscribes to its output and starts its three pumps on
// `tasks`; the shell id, or the error after the shell was closed again.
std::expected<std::string, util::Error> open_shell(const HostCtx& ctx, const client::Korvane& client,
                                                   std::vector<TaskHandle>& tasks, client::OpenShellOptions options);

// The actions, as the dispatcher calls them; each answers its request.
boost::asio::awaitable<void> open_shell_action(process::ActionCall c);
boost::asio::awaitable<void> write_shell_action(process::ActionCall c);
boost::asio::awaitable<void> resize_shell_action(process::ActionCall c);
boost::asio::awaitable<void> close_shell_action(process::ActionCall c);
boost::asio::awaitable<void> wait_shell_action(process::ActionCall c);

}  // namespace shell

}  // namespace korvane::plugin::actions
