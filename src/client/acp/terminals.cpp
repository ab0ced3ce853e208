#include "client/acp/terminals.hpp"

#include <cmath>
#include <limits>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/core/scopes.hpp"
#include "client/processes/processes.hpp"
#include "client/processes/shells.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace korvane::client {

namespace {

using json = nlohmann::json;
using Unexpected = std::unexpected<AcpDispatchError>;

AcpDispatchError invalid(std::string message) { return {ACP_INVALID_PARAMS, std::move(message), std::nullopt}; }
AcpDispatchError internal(std::string message) { return {ACP_INTERNAL_ERROR, std::move(message), std::nullopt}; }
AcpDispatchError failed(const ClientError& error) { return internal(error.message()); }

std::uint16_t to_u16(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 65535) return 65535;
  return static_cast<std::uint16_t>(v);
}

std::uint64_t to_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::expected<std::vector<std::string>, AcpDispatchError> read_args(const json& params) {
  std::vector<std::string> out;
  auto it = params.find("args");
  if (it == params.end() || it->is_null()) return out;
  auto bad = [] { return Unexpected(invalid("terminal/create requires args to be an array of strings when provided")); };
  if (!it->is_array()) return bad();
  for (const json& arg : *it) {
    if (!arg.is_string()) return bad();
    out.push_back(arg.get<std::string>());
  }
  return out;
}

std::expected<std::map<std::string, std::string>, AcpDispatchError> read_env(const json& params) {
  std::map<std::string, std::string> out;
  auto it = params.find("env");
  if (it == params.end() || it->is_null()) return out;
  if (it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return Unexpected(invalid("terminal/create requires env values to be strings"));
      out[key] = value.get<std::string>();
    }
    return out;
  }
  if (it->is_array()) {
    for (const json& entry : *it) {
      const json* name = entry.is_object() && entry.contains("name") ? &entry["name"] : nullptr;
      const json* value = entry.is_object() && entry.contains("value") ? &entry["value"] : nullptr;
      if (!name || !value || !name->is_string() || !value->is_string())
        return Unexpected(invalid("terminal/create requires env entries to be { name, value } objects"));
      out[name->get<std::string>()] = value->get<std::string>();
    }
    return out;
  }
  return Unexpected(invalid("terminal/create requires env to be an object or name/value array"));
}

std::expected<std::optional<std::string>, AcpDispatchError> optional_string(const json& params, std::string_view key,
                                                                           std::string_view method) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return Unexpected(invalid(fmt::format("{} requires {} to be a string when provided", method, key)));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<HostAcpTerminal, AcpDispatchError> find_terminal(const Sessions& vm, const json& params,
                                                               std::string_view method) {
  auto id = require_acp_string(params, "terminalId", method);
  if (!id) return Unexpected(std::move(id.error()));
  auto terminal = vm.session_state().acp_terminals.find(*id);
  if (!terminal) return Unexpected(invalid("ACP terminal not found: " + *id));
  return std::move(*terminal);
}

json exit_status(std::int32_t code) { return {{"exitCode", code}, {"signal", nullptr}}; }

}  // namespace

void append_acp_terminal_output(AcpTerminalOutput& output, std::span<const std::uint8_t> bytes) {
  std::string text = util::utf8_lossy(bytes);
  if (text.empty()) return;
  std::lock_guard lock(output.mutex);
  output.output += text;
  const std::uint64_t length = output.output.size();
  if (length <= output.output_byte_limit) return;
  std::uint64_t cut = length - output.output_byte_limit;
  while (cut < length && (static_cast<unsigned char>(output.output[cut]) & 0xC0) == 0x80) ++cut;
  output.output.erase(0, cut);
  output.truncated = true;
}

std::string Sessions::acp_open_terminal(OpenShellOptions options, std::shared_ptr<AcpTerminalOutput> output,
                                       rt::WatchSender<std::optional<std::int32_t>> exit) const {
  const KorvaneInner& vm = *inner_;
  auto [number, shell_id] = shell::next_shell_id(state<ProcessState>());
  // The terminal keeps its output as text; nothing goes to shell subscribers.
  auto [stdout_tx, stdout_rx] = rt::broadcast<Chunk>(1);
  auto [stderr_tx, stderr_rx] = rt::broadcast<Chunk>(1);
  stdout_rx = {};
  stderr_rx = {};
  auto [gate_tx, gate_rx] = rt::watch<bool>(false);
  auto entry = std::make_shared<ShellEntry>(
      std::move(stdout_tx), std::move(stderr_tx), "shell-" + boost::uuids::to_string(boost::uuids::random_generator()()),
      std::move(gate_rx), exit.subscribe(),
      std::make_shared<ShellWireQueue>(vm.transport, wire_vm_ownership(vm.connection_id, vm.session_id, vm.vm_id),
                                       shell_id));
  auto finish = [exit, output](std::optional<std::string> failure, std::int32_t code) {
    if (failure) {
      std::lock_guard lock(output->mutex);
      output->failure = std::move(failure);
    }
    exit.send(code);
  };
  shell::ShellSink sink{
      [output](bool, Chunk chunk) { append_acp_terminal_output(*output, chunk); },
      [finish, shell_id](std::optional<std::int32_t> code) {
        // Without an exit event nothing says the command succeeded.
        if (code) finish(std::nullopt, *code);
        else finish("the terminal's connection to the VM was lost before its exit (" + shell_id + ")", 1);
      },
      [finish, shell_id](const ClientError& error) {
        spdlog::warn("[korvane_client::acp] acp_open_terminal spawn failed error={} shell_id={}", error.message(),
                     shell_id);
        finish("terminal start failed: " + error.message(), 1);
      },
  };
  shell::ShellStart start{number,
                          shell_id,
                          entry->wire_process_id,
                          options.command.value_or("sh"),
                          std::move(options.args),
                          std::move(options.env),
                          std::move(options.cwd),
                          entry,
                          std::move(gate_tx)};
  shell::start_shell(Processes(*this), std::move(start), std::move(sink));
  return shell_id;
}

std::expected<std::string, AcpDispatchError> acp_terminal_shell_id(const Sessions& vm, std::string_view terminal_id) {
  auto terminal = vm.session_state().acp_terminals.find(std::string(terminal_id));
  if (!terminal) return Unexpected(invalid(fmt::format("ACP terminal not found: {}", terminal_id)));
  return std::move(terminal->shell_id);
}

AcpHandled handle_acp_create_terminal(const Sessions& vm, const json& params) {
  constexpr std::string_view method = "terminal/create";
  auto command = require_acp_string(params, "command", method);
  if (!command) return Unexpected(std::move(command.error()));
  auto args = read_args(params);
  if (!args) return Unexpected(std::move(args.error()));
  auto env = read_env(params);
  if (!env) return Unexpected(std::move(env.error()));
  auto cwd = optional_string(params, "cwd", method);
  if (!cwd) return Unexpected(std::move(cwd.error()));
  auto cols = optional_acp_number(params, "cols", method);
  if (!cols) return Unexpected(std::move(cols.error()));
  auto rows = optional_acp_number(params, "rows", method);
  if (!rows) return Unexpected(std::move(rows.error()));
  auto limit = optional_acp_number(params, "outputByteLimit", method);
  if (!limit) return Unexpected(std::move(limit.error()));

  SessionState& inner = vm.session_state();
  const std::string terminal_id = fmt::format("acp-terminal-{}", inner.acp_terminal_counter.fetch_add(1) + 1);
  auto output = std::make_shared<AcpTerminalOutput>();
  output->output_byte_limit = *limit ? to_u64(std::trunc(**limit)) : ACP_TERMINAL_OUTPUT_LIMIT;
  auto [exit_tx, exit_rx] = rt::watch<std::optional<std::int32_t>>(std::nullopt);

  OpenShellOptions options;
  options.args = std::move(*args);
  options.command = std::move(*command);
  options.cwd = std::move(*cwd);
  options.env = std::move(*env);
  if (*cols) options.cols = to_u16(**cols);
  if (*rows) options.rows = to_u16(**rows);
  std::string shell_id = vm.acp_open_terminal(std::move(options), output, std::move(exit_tx));
  if (!inner.acp_terminals.insert(terminal_id, HostAcpTerminal{std::move(shell_id), output, std::move(exit_rx)}))
    return Unexpected(internal("ACP terminal id collision: " + terminal_id));
  return json{{"terminalId", terminal_id}};
}

AcpHandled handle_acp_read_terminal(const Sessions& vm, const json& params) {
  auto terminal = find_terminal(vm, params, "terminal/output");
  if (!terminal) return Unexpected(std::move(terminal.error()));
  json out;
  {
    std::lock_guard lock(terminal->output->mutex);
    out = {{"output", terminal->output->output}, {"truncated", terminal->output->truncated}};
  }
  if (auto code = *terminal->exit_status.borrow()) out["exitStatus"] = exit_status(*code);
  return out;
}

AcpHandled handle_acp_write_terminal(const Sessions& vm, const json& params) {
  constexpr std::string_view method = "terminal/write";
  auto id = require_acp_string(params, "terminalId", method);
  if (!id) return Unexpected(std::move(id.error()));
  auto shell_id = acp_terminal_shell_id(vm, *id);
  if (!shell_id) return Unexpected(std::move(shell_id.error()));
  auto data = require_acp_string(params, "data", method);
  if (!data) return Unexpected(std::move(data.error()));
  auto encoding = optional_string(params, "encoding", method);
  if (!encoding) return Unexpected(std::move(encoding.error()));
  std::vector<std::uint8_t> bytes;
  if (*encoding == "base64") {
    auto decoded = util::base64_decode(*data);
    if (!decoded)
      return Unexpected(invalid(fmt::format("{} data is not valid base64: {}", method, "invalid base64 text")));
    bytes = std::move(*decoded);
  } else {
    bytes.assign(data->begin(), data->end());
  }
  if (auto written = Processes(vm).write_shell(*shell_id, std::move(bytes)); !written) return Unexpected(failed(written.error()));
  return json(nullptr);
}

AcpHandled handle_acp_kill_terminal(const Sessions& vm, const json& params) {
  auto id = require_acp_string(params, "terminalId", "terminal/kill");
  if (!id) return Unexpected(std::move(id.error()));
  auto shell_id = acp_terminal_shell_id(vm, *id);
  if (!shell_id) return Unexpected(std::move(shell_id.error()));
  if (auto killed = Processes(vm).acp_kill_terminal_shell(*shell_id); !killed) return Unexpected(failed(killed.error()));
  return json::object();  // an object, as ACP's schema asks; strict agents refuse null
}

AcpHandled handle_acp_resize_terminal(const Sessions& vm, const json& params) {
  constexpr std::string_view method = "terminal/resize";
  auto id = require_acp_string(params, "terminalId", method);
  if (!id) return Unexpected(std::move(id.error()));
  auto shell_id = acp_terminal_shell_id(vm, *id);
  if (!shell_id) return Unexpected(std::move(shell_id.error()));
  auto cols = optional_acp_number(params, "cols", method);
  if (!cols) return Unexpected(std::move(cols.error()));
  auto rows = optional_acp_number(params, "rows", method);
  if (!rows) return Unexpected(std::move(rows.error()));
  if (!*cols || !*rows) return Unexpected(invalid(fmt::format("{} requires numeric cols and rows", method)));
  if (auto resized = Processes(vm).resize_shell(*shell_id, to_u16(**cols), to_u16(**rows)); !resized)
    return Unexpected(failed(resized.error()));
  return json(nullptr);
}

AcpHandled handle_acp_release_terminal(const Sessions& vm, const json& params) {
  auto id = require_acp_string(params, "terminalId", "terminal/release");
  if (!id) return Unexpected(std::move(id.error()));
  auto terminal = vm.session_state().acp_terminals.remove(*id);
  if (!terminal) return Unexpected(invalid("ACP terminal not found: " + *id));
  if (!*terminal->exit_status.borrow()) (void)Processes(vm).acp_kill_terminal_shell(terminal->shell_id);
  (void)Processes(vm).close_shell(terminal->shell_id);
  return json::object();  // as for terminal/kill
}

boost::asio::awaitable<AcpHandled> handle_acp_wait_for_terminal_exit(Sessions vm, json params) {
  auto terminal = find_terminal(vm, params, "terminal/wait_for_exit");
  if (!terminal) co_return Unexpected(std::move(terminal.error()));
  auto exit = terminal->exit_status;  // a receiver of its own: a release meanwhile does not end the wait
  auto code = co_await exit.wait_for([](const std::optional<std::int32_t>& c) { return c.has_value(); });
  std::optional<std::string> failure;
  {
    std::lock_guard lock(terminal->output->mutex);
    failure = terminal->output->failure;
  }
  if (failure) co_return Unexpected(internal(std::move(*failure)));
  if (code) co_return exit_status(**code);
  co_return exit_status((*exit.borrow()).value_or(1));
}

}  // namespace korvane::client
