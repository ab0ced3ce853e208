#include "client/tools/host_callback.hpp"

#include <fmt/format.h>

#include "client/config/config_services.hpp"
#include "client/files/guest_files.hpp"
#include "client/tools/tool_commands.hpp"
#include "client/tools/tool_schema.hpp"
#include "json/json_reader.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "util/text.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

namespace {

using Json = nlohmann::json;
using Outcome = std::expected<Json, std::string>;

// Guest-supplied JSON, read with the nesting limit of every outside parser.
std::expected<Json, std::string> read_guest_json(std::string_view text) {
  auto value = json::read_text(text, [](json::Reader& r) -> json::Result<nlohmann::json> {
    auto node = r.buffer();
    if (!node) return std::unexpected(std::move(node.error()));
    return json::to_json(std::move(*node));
  });
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

bool is_help(const std::string& word) { return word == "-h" || word == "--help"; }

const ToolKit* find_toolkit(const std::vector<ToolKit>& toolkits, std::string_view name) {
  for (const ToolKit& kit : toolkits)
    if (kit.name == name) return &kit;
  return nullptr;
}

std::string vm_key_of(const protocol::OwnershipScope& scope) {
  const auto* vm = std::get_if<protocol::VmOwnership>(&scope);
  return vm ? vm_registry_key(vm->connection_id, vm->vm_id) : vm_registry_key("", "");
}

boost::asio::awaitable<Outcome> run_command(protocol::OwnershipScope scope,
                                            std::shared_ptr<const VmHostToolRegistry> registry,
                                            HostCommandCallbackInput input) {
  const auto& toolkits = registry->toolkits;
  const auto& a = input.args;
  auto tail = [&](std::size_t from) { return std::vector<std::string>(a.begin() + std::min(from, a.size()), a.end()); };
  if (input.command == "korvane") {
    if (a.empty() || is_help(a[0])) co_return usage_payload();
    if (a[0] == "list-tools") {
      if (a.size() == 1) co_return list_toolkits_payload(toolkits);
      co_return describe_toolkit_payload(toolkits, a[1]);
    }
    if (const ToolKit* kit = find_toolkit(toolkits, a[0])) {
      if (a.size() == 1 || is_help(a[1])) co_return describe_toolkit_payload(toolkits, kit->name);
      if (a.size() > 2 && is_help(a[2])) co_return describe_tool_payload(*kit, a[1]);
      std::string tool = a[1];
      std::vector<std::string> args = tail(2);
      co_return co_await invoke_host_tool(std::move(scope), std::move(registry), *kit, std::move(tool), std::move(args),
                                          std::move(input.cwd));
    }
    co_return std::unexpected(fmt::format("No toolkit \"{}\". Available: {}", a[0], toolkit_names(toolkits)));
  }
  for (const ToolKit& kit : toolkits) {
    if (input.command != "korvane-" + kit.name) continue;
    if (a.empty() || is_help(a[0])) co_return describe_toolkit_payload(toolkits, kit.name);
    if (a.size() > 1 && is_help(a[1])) co_return describe_tool_payload(kit, a[0]);
    std::string tool = a[0];
    std::vector<std::string> args = tail(1);
    co_return co_await invoke_host_tool(std::move(scope), std::move(registry), kit, std::move(tool), std::move(args),
                                        std::move(input.cwd));
  }
  co_return std::unexpected(fmt::format("Unknown host callback command \"{}\"", input.command));
}

boost::asio::awaitable<Outcome> read_json_file(const protocol::OwnershipScope& scope, std::string path,
                                               const std::string& cwd) {
  if (path.empty() || path[0] != '/') path = cwd + "/" + path;
  path = normalize_guest_path(path);
  std::shared_ptr<KorvaneInner> inner;
  if (auto weak = vm_records().find(vm_key_of(scope))) inner = weak->lock();
  if (!inner) co_return std::unexpected(std::string("Invalid JSON file: VM is no longer available"));
  const GuestFiles vm{Vm(std::move(inner))};
  auto bytes = co_await vm.read_file(std::move(path));
  if (!bytes) co_return std::unexpected("Invalid JSON file: " + bytes.error().message());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto bad = util::validate_utf8(text))
    co_return std::unexpected("Invalid JSON file: " + bad->message());
  auto value = read_guest_json(text);
  if (!value) co_return std::unexpected("Invalid JSON file: " + value.error());
  co_return std::move(*value);
}

protocol::HostCallbackResultResponse answer(std::string invocation_id, Outcome outcome) {
  if (!outcome) return {std::move(invocation_id), std::nullopt, std::move(outcome.error())};
  auto text = host_callback_json_result(std::move(*outcome));
  if (!text) return {std::move(invocation_id), std::nullopt, std::move(text.error())};
  return {std::move(invocation_id), std::move(*text), std::nullopt};
}

}  // namespace

transport::WireCallback host_callback_callback() {
  return transport::make_wire_callback([](protocol::SidecarRequestPayload payload, protocol::OwnershipScope scope) {
    return run_host_callback_payload(std::move(payload), std::move(scope));
  });
}

boost::asio::awaitable<transport::WireCallbackResult> run_host_callback_payload(protocol::SidecarRequestPayload payload,
                                                                              protocol::OwnershipScope scope) {
  if (auto* envelope = std::get_if<protocol::ExtEnvelope>(&payload)) {
    constexpr std::string_view text = "host-callback received an extension request";
    co_return protocol::ExtEnvelope{std::move(envelope->namespace_), protocol::Bytes(text.begin(), text.end())};
  }
  if (std::holds_alternative<protocol::JsBridgeCallRequest>(payload))
    co_return protocol::HostCallbackResultResponse{"unknown", std::nullopt, "host-callback received a non-tool request"};
  auto request = std::move(std::get<protocol::HostCallbackRequest>(payload));
  auto answer = co_await run_host_callback(std::move(request), std::move(scope));
  co_return std::move(answer);
}

boost::asio::awaitable<protocol::HostCallbackResultResponse> run_host_callback(protocol::HostCallbackRequest request,
                                                                             protocol::OwnershipScope scope) {
  auto input = read_guest_json(request.input);
  if (!input)
    co_return answer(std::move(request.invocation_id), std::unexpected("Invalid host callback input: " + input.error()));
  auto registry = vm_tools().find(vm_key_of(scope)).value_or(nullptr);
  if (!registry)
    co_return answer(std::move(request.invocation_id),
                     std::unexpected(fmt::format("Unknown tool \"{}\"", request.callback_key)));

  if (auto command = parse_host_command_callback_input(*input)) {
    auto outcome = co_await run_command(std::move(scope), std::move(registry), std::move(*command));
    co_return answer(std::move(request.invocation_id), std::move(outcome));
  }

  auto tool = registry->tools.find(request.callback_key);
  if (tool == registry->tools.end())
    co_return answer(std::move(request.invocation_id),
                     std::unexpected(fmt::format("Unknown tool \"{}\"", request.callback_key)));
  const auto limit = std::chrono::milliseconds(std::max<std::uint64_t>(request.timeout_ms, 1));
  std::string timed_out = fmt::format("Tool \"{}\" timed out after {}ms", request.callback_key, request.timeout_ms);
  const HostTool& found = tool->second;
  std::string_view key = request.callback_key;
  auto outcome = co_await call_tool_handler(found, key, std::move(*input), limit, std::move(timed_out));
  co_return answer(std::move(request.invocation_id), std::move(outcome));
}

boost::asio::awaitable<Outcome> invoke_host_tool(protocol::OwnershipScope scope,
                                                 std::shared_ptr<const VmHostToolRegistry> registry,
                                                 const ToolKit& toolkit, std::string tool_name,
                                                 std::vector<std::string> args, std::string cwd) {
  const std::string key = toolkit.name + ":" + tool_name;
  auto found = registry->tools.find(key);
  if (found == registry->tools.end())
    co_return std::unexpected(fmt::format("No tool \"{}\" in toolkit \"{}\". Available: {}", tool_name, toolkit.name,
                                          tool_names(toolkit)));
  const HostTool& tool = found->second;
  if (tool_permission_mode(registry->permissions, key) == PermissionMode::Deny)
    co_return std::unexpected("-EACCES: blocked by binding.invoke policy for " + key);

  Outcome input;
  if (!args.empty() && args[0] == "--json") {
    if (args.size() < 2) co_return std::unexpected(std::string("Flag --json requires a value"));
    auto parsed = read_guest_json(args[1]);
    if (!parsed) co_return std::unexpected("Invalid JSON for --json: " + parsed.error());
    input = std::move(*parsed);
  } else if (!args.empty() && args[0] == "--json-file") {
    if (args.size() < 2) co_return std::unexpected(std::string("Flag --json-file requires a value"));
    std::string path = std::move(args[1]);
    input = co_await read_json_file(scope, std::move(path), cwd);
  } else {
    input = parse_tool_argv(tool.input_schema, args);
  }
  if (!input) co_return std::unexpected(std::move(input.error()));

  if (auto violation = validate_tool_input_at_path(tool.input_schema, *input, "$"))
    co_return std::unexpected(fmt::format("ToolInputSchemaViolation at {}: expected {}, got {}", violation->path,
                                          violation->expected, violation->got));

  const auto limit =
      std::chrono::milliseconds(tool.timeout_ms ? std::max<std::uint64_t>(*tool.timeout_ms, 1) : DEFAULT_TOOL_TIMEOUT_MS);
  std::string timed_out =
      fmt::format("Tool \"{}\" timed out after {}ms", key, tool.timeout_ms.value_or(DEFAULT_TOOL_TIMEOUT_MS));
  std::string_view key_view = key;
  co_return co_await call_tool_handler(tool, key_view, std::move(*input), limit, std::move(timed_out));
}

boost::asio::awaitable<Outcome> call_tool_handler(const HostTool& tool, std::string_view key, Json input,
                                                  std::chrono::milliseconds limit, std::string timed_out) {
  if (!tool.handler) co_return std::unexpected(fmt::format("Tool \"{}\" has no handler", key));
  // The handler runs as a task of its own, holding its handler, so that at
  // the limit it can be abandoned without waiting for it to unwind.
  auto call = [](std::shared_ptr<HostToolHandler> handler, Json input) -> boost::asio::awaitable<Outcome> {
    co_return co_await handler->call(std::move(input));
  };
  auto body = call(tool.handler, std::move(input));
  auto task = rt::spawn(rt::Executor::current(), std::move(body));
  auto joined = task.on_join();
  auto deadline = rt::after(limit);
  auto first = co_await rt::select_biased(std::move(joined), std::move(deadline));
  if (first.index() == 1) {
    task.abort();
    task.detach();
    co_return std::unexpected(std::move(timed_out));
  }
  auto& result = std::get<0>(first);
  if (result) co_return std::move(*result);
  std::string why = result.error().message;
  if (result.error().exception) {
    try {
      std::rethrow_exception(result.error().exception);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown exception";
    }
  }
  co_return std::unexpected(fmt::format("Tool \"{}\" failed: {}", key, why));
}

}  // namespace korvane::client
