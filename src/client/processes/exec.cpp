// Exec: one command run to its end outside the process table, with its
// output captured up to a bound shared by both streams.
#include <cmath>

#include <fmt/format.h>

#include "client/processes/command_line.hpp"
#include "client/processes/process_events.hpp"
#include "client/processes/process_helpers.hpp"
#include "client/processes/process_start.hpp"
#include "client/processes/processes.hpp"
#include "client/core/scopes.hpp"
#include "runtime/task.hpp"
#include "sidecar-protocol/debug.hpp"
#include "util/text.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

namespace process {

boost::asio::awaitable<std::expected<protocol::ProcessStartedResponse, ClientError>> send_execute(
    const KorvaneInner& vm, const std::string& wire_process_id, const std::string& program,
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
    const std::optional<std::string>& cwd) {
  protocol::ExecuteRequest request;
  request.process_id = wire_process_id;
  request.command = program;
  request.args = args;
  request.env.insert(env.begin(), env.end());
  request.cwd = cwd;
  // Arguments of an awaited call are named values: GCC 12 may destroy the
  // temporaries of a co_await expression twice.
  auto scope = wire_vm_ownership(vm.connection_id, vm.session_id, vm.vm_id);
  auto payload = protocol::RequestPayload{std::move(request)};
  auto reply = co_await vm.transport->request_wire(std::move(scope), std::move(payload));
  if (!reply) co_return std::unexpected(ClientError::from_transport(reply.error()));
  if (auto* ok = std::get_if<protocol::ProcessStartedResponse>(&*reply)) co_return std::move(*ok);
  if (auto* rejected = std::get_if<protocol::RejectedResponse>(&*reply))
    co_return std::unexpected(ClientError::Kernel{std::move(rejected->code), std::move(rejected->message)});
  co_return std::unexpected(ClientError::Sidecar{"Execute: unexpected response " + protocol::debug_string(*reply)});
}

}  // namespace process

namespace {

// Finite and not negative (-0 included); a limit past what the clock holds is none.
std::optional<rt::Clock::time_point> deadline_after(std::optional<double> timeout_ms) {
  if (!timeout_ms || !std::isfinite(*timeout_ms) || *timeout_ms < 0) return std::nullopt;
  const auto now = rt::Clock::now();
  const double room = std::chrono::duration<double, std::milli>(rt::Clock::time_point::max() - now).count();
  if (*timeout_ms >= room) return std::nullopt;
  return now + std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double, std::milli>(*timeout_ms));
}

}  // namespace

void Processes::kill_wire_process(std::string wire_process_id, std::string signal) const {
  auto scope = protocol::OwnershipScope{vm_ownership()};
  auto request = protocol::RequestPayload{protocol::KillProcess{std::move(wire_process_id), std::move(signal)}};
  auto send = [](SharedTransport transport, protocol::OwnershipScope scope,
                 protocol::RequestPayload request) -> boost::asio::awaitable<void> {
    (void)co_await transport->request_wire(std::move(scope), std::move(request));
  };
  rt::spawn(rt::Executor::current(), send(inner_->transport, std::move(scope), std::move(request))).detach();
}

boost::asio::awaitable<std::expected<ExecResult, Failure>> Processes::exec(std::string line, ExecOptions options) const {
  auto resolved = command_line::resolve_exec_command(line);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return co_await exec_argv(std::move(resolved->program), std::move(resolved->args), std::move(options));
}

boost::asio::awaitable<std::expected<ExecResult, Failure>> Processes::exec_argv(std::string program,
                                                                             std::vector<std::string> args,
                                                                             ExecOptions options) const {
  const KorvaneInner& vm = *inner_;
  std::string wire_id = next_process_id();
  auto scope = protocol::OwnershipScope{vm_ownership()};
  process::ProcessEvents events(vm.transport, scope, wire_id);

  auto started = co_await process::send_execute(vm, wire_id, program, args, options.env, options.cwd);
  if (!started) co_return std::unexpected(Failure(std::move(started.error())).context("exec: Execute request failed"));

  if (options.stdin_input) {
    auto write = protocol::RequestPayload{protocol::WriteStdinRequest{wire_id, std::move(options.stdin_input->bytes)}};
    auto write_scope = scope;
    (void)co_await vm.transport->request_wire(std::move(write_scope), std::move(write));
  }
  auto close = protocol::RequestPayload{protocol::CloseStdin{wire_id}};
  auto close_scope = scope;
  (void)co_await vm.transport->request_wire(std::move(close_scope), std::move(close));

  auto deadline = deadline_after(options.timeout_ms);
  const bool capture = options.capture_output.value_or(true);
  std::vector<std::uint8_t> out, err;
  std::uint64_t total = 0;
  std::optional<ClientError> capture_error;

  for (;;) {
    auto next = co_await events.next(deadline);
    if (std::holds_alternative<process::ProcessEvents::DeadlinePassed>(next)) {
      deadline.reset();
      kill_wire_process(wire_id, "SIGKILL");
      continue;
    }
    if (std::holds_alternative<process::ProcessEvents::Closed>(next))
      co_return std::unexpected(Failure(ClientError::Sidecar{"exec: event stream closed before process exit"}));
    if (auto* output = std::get_if<process::ProcessEvents::Output>(&next)) {
      auto& callback = output->is_stderr ? options.on_stderr : options.on_stdout;
      if (callback) callback(output->chunk);
      if (capture && !capture_error) {
        auto appended = process::append_exec_output(output->is_stderr ? err : out, output->chunk, total,
                                                    output->is_stderr ? "stderr" : "stdout");
        if (!appended) {
          kill_wire_process(wire_id, "SIGKILL");
          capture_error = std::move(appended.error());
        }
      }
      continue;
    }
    const auto& exited = std::get<process::ProcessEvents::Exited>(next);
    if (capture_error) co_return std::unexpected(Failure(std::move(*capture_error)));
    if (!exited.code)
      co_return std::unexpected(Failure(ClientError::Sidecar{
          fmt::format("exec: the exit of process {} was missed while its events lagged behind", wire_id)}));
    ExecResult result;
    result.exit_code = *exited.code;
    result.stdout_text = util::utf8_lossy(out);
    result.stderr_text = util::utf8_lossy(err);
    co_return result;
  }
}

}  // namespace korvane::client
