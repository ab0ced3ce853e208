// The agents' JSON-RPC requests to the host: parsing, the method table, the
// file-system methods and the permission method.
#include "client/acp/agent_requests.hpp"

#include <cmath>
#include <limits>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "client/acp/terminals.hpp"
#include "client/files/guest_files.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::client {

namespace {

using Handled = std::expected<nlohmann::json, AcpDispatchError>;
using Unexpected = std::unexpected<AcpDispatchError>;

// Checks only that the value is a string. The callers compare it with "base64" and handle any
// other word as plain text.
std::expected<std::optional<std::string>, AcpDispatchError> optional_encoding(const nlohmann::json& params,
                                                                             std::string_view method) {
  auto it = params.find("encoding");
  if (it == params.end() || it->is_null()) return std::optional<std::string>{};
  if (it->is_string()) return std::optional<std::string>(it->get<std::string>());
  return Unexpected(AcpDispatchError{
      ACP_INVALID_PARAMS, fmt::format("{} requires {} to be a string when provided", method, "encoding"), std::nullopt});
}

// Lines from `line` (counted from 1), at most `limit` of them.
std::string select_lines(const std::string& text, std::optional<double> line, std::optional<double> limit) {
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  for (;;) {
    auto at = rest.find('\n');
    // A text that ends in a line feed gives an empty last piece, so joining all pieces restores
    // the text exactly. A carriage return stays at the end of its line.
    lines.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  // Conversions toward zero that saturate, as the casts of the agent's numbers should.
  auto to_i64 = [](double v) -> std::int64_t {
    if (std::isnan(v)) return 0;
    // Casting a double outside the target's range is undefined in C++, so the ends are tested
    // first. The largest 64-bit integer has no exact double and rounds up to this bound, hence the
    // test for greater or equal.
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  };
  auto to_u64 = [](double v) -> std::uint64_t {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
  };
  std::uint64_t start = line ? static_cast<std::uint64_t>(std::max<std::int64_t>(to_i64(*line), 1) - 1) : 0;
  // Without a limit the count is the largest value, so only the end of the text stops the loop. A
  // limit of 0.5 or -1 becomes 0 and selects nothing.
  std::uint64_t count = limit ? to_u64(std::trunc(*limit)) : std::numeric_limits<std::uint64_t>::max();
  std::string out;
  for (std::uint64_t i = start, taken = 0; i < lines.size() && taken < count; ++i, ++taken) {
    // The separator goes before each line but the first one taken, so the result does not gain a
    // line feed at the end.
    if (taken) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Reads all parameters before touching the guest, so a bad one costs no file access. The whole
// file is read even when only some lines are wanted. The GuestFiles and params come by value
// because the coroutine needs its own copies across the suspension.
boost::asio::awaitable<Handled> read_file(GuestFiles vm, nlohmann::json params) {
  auto path = require_acp_string(params, "path", "fs/read");
  if (!path) co_return Unexpected(std::move(path.error()));
  auto line = optional_acp_number(params, "line", "fs/read");
  if (!line) co_return Unexpected(std::move(line.error()));
  auto limit = optional_acp_number(params, "limit", "fs/read");
  if (!limit) co_return Unexpected(std::move(limit.error()));
  auto encoding = optional_encoding(params, "fs/read");
  if (!encoding) co_return Unexpected(std::move(encoding.error()));
  auto bytes = co_await vm.read_file(std::move(*path));
  if (!bytes) co_return Unexpected(AcpDispatchError::from(bytes.error()));
  // Base64 returns the whole file and ignores line and limit, which have meaning only for text.
  if (*encoding == "base64") co_return nlohmann::json{{"content", util::base64_encode(*bytes)}};
  // Bytes that are not valid UTF-8 are replaced, since JSON strings must be UTF-8. An agent that
  // needs the exact bytes has to ask for base64.
  std::string text = util::utf8_lossy(*bytes);
  // The inner optionals are tested for presence, not value, so a line of 0 still takes the path
  // through the line selection.
  if (!*line && !*limit) co_return nlohmann::json{{"content", std::move(text)}};
  co_return nlohmann::json{{"content", select_lines(text, *line, *limit)}};
}

boost::asio::awaitable<Handled> write_file(GuestFiles vm, nlohmann::json params) {
  auto path = require_acp_string(params, "path", "fs/write");
  if (!path) co_return Unexpected(std::move(path.error()));
  auto content = require_acp_string(params, "content", "fs/write");
  if (!content) co_return Unexpected(std::move(content.error()));
  auto encoding = optional_encoding(params, "fs/write");
  if (!encoding) co_return Unexpected(std::move(encoding.error()));
  FileContent data;
  if (*encoding == "base64") {
    // Decoded before the write is sent, so bad base64 leaves the file untouched.
    auto decoded = util::base64_decode(*content);
    if (!decoded)
      co_return Unexpected(AcpDispatchError{
          ACP_INVALID_PARAMS, fmt::format("{} content is not valid base64: {}", "fs/write", "invalid base64 text"),
          std::nullopt});
    data = std::move(*decoded);
  } else {
    data = std::move(*content);
  }
  auto written = co_await vm.write_file(std::move(*path), std::move(data));
  if (!written) co_return Unexpected(AcpDispatchError::from(written.error()));
  // ACP's schema asks for an object here; strict agents refuse null.
  co_return nlohmann::json::object();
}

// Lists the directory and then asks for the type of each entry with a call of its own, one after
// the other. 100 entries take 101 calls, and the first that fails fails the whole listing, so an
// entry removed in between can do so.
boost::asio::awaitable<Handled> read_dir(GuestFiles vm, nlohmann::json params) {
  auto path = require_acp_string(params, "path", "fs/readDir");
  if (!path) co_return Unexpected(std::move(path.error()));
  if (auto safe = GuestFiles::assert_safe_absolute_path(*path); !safe)
    co_return Unexpected(AcpDispatchError::from(safe.error()));
  auto listing = co_await vm.guest_fs_call(GuestFiles::fs_request(protocol::GuestFilesystemOperation::ReadDir, *path));
  if (!listing) co_return Unexpected(AcpDispatchError::from(listing.error()));
  // Made an array explicitly, because a default JSON value is null and an empty directory must
  // answer with [].
  nlohmann::json entries = nlohmann::json::array();
  // The loop runs over a copy that it keeps alive itself, which matters because the body suspends
  // at each entry.
  for (const protocol::GuestDirEntry& entry : listing->entries.value_or(std::vector<protocol::GuestDirEntry>{})) {
    if (entry.name == "." || entry.name == "..") continue;
    // The root already ends in a slash: "etc" under "/" gives "/etc" and not "//etc".
    std::string child = *path == "/" ? "/" + entry.name : *path + "/" + entry.name;
    // Lstat looks at the entry itself without following it, so a link is reported as a link, even
    // when its target is missing.
    auto stat = co_await vm.guest_fs_call(GuestFiles::fs_request(protocol::GuestFilesystemOperation::Lstat, child));
    if (!stat) co_return Unexpected(AcpDispatchError::from(stat.error()));
    if (!stat->stat)
      co_return Unexpected(AcpDispatchError{ACP_INTERNAL_ERROR, "lstat response missing stat payload", std::nullopt});
    const char* type = stat->stat->is_symbolic_link ? "symlink" : stat->stat->is_directory ? "directory" : "file";
    entries.push_back({{"name", entry.name}, {"path", std::move(child)}, {"type", type}});
  }
  co_return nlohmann::json{{"entries", std::move(entries)}};
}

std::string new_permission_id() {
  // A generator for each thread, since one shared by several would need a lock.
  thread_local boost::uuids::random_generator generate;
  return "acp-permission-" + boost::uuids::to_string(generate());
}

// Here the question comes as a JSON-RPC request, so it gets a fresh id before it takes the same
// route as the permission callback.
boost::asio::awaitable<Handled> request_permission(protocol::OwnershipScope scope, nlohmann::json params) {
  auto session_id = require_acp_string(params, "sessionId", "session/request_permission");
  if (!session_id) co_return Unexpected(std::move(session_id.error()));
  // The params are copied into the question and kept here too, because the options they list are
  // needed again to build the result.
  PermissionRouteRequest question{*session_id, new_permission_id(), params};
  auto reply = co_await route_permission_request(std::move(scope), std::move(question));
  // Anything other than the two granting words becomes Reject, including no reply at all from a
  // missing VM or a timeout.
  auto kind = reply == "once"     ? PermissionAnswerKind::AllowOnce
              : reply == "always" ? PermissionAnswerKind::AllowAlways
                                  : PermissionAnswerKind::Reject;
  co_return build_acp_permission_result(kind, params);
}

enum class Method {
  Read,
  Write,
  ReadDir,
  Permission,
  TerminalCreate,
  TerminalOutput,
  TerminalWrite,
  TerminalKill,
  TerminalResize,
  TerminalRelease,
  TerminalWait
};

// Several methods have two spellings that lead to the same handler. The match is exact and
// case-sensitive.
std::optional<Method> find_method(std::string_view name) {
  if (name == "fs/read" || name == "fs/read_text_file") return Method::Read;
  if (name == "fs/write" || name == "fs/write_text_file") return Method::Write;
  if (name == "fs/readDir" || name == "fs/read_dir") return Method::ReadDir;
  if (name == "session/request_permission") return Method::Permission;
  if (name == "terminal/create") return Method::TerminalCreate;
  if (name == "terminal/output" || name == "terminal/read") return Method::TerminalOutput;
  if (name == "terminal/write") return Method::TerminalWrite;
  if (name == "terminal/kill") return Method::TerminalKill;
  if (name == "terminal/resize") return Method::TerminalResize;
  if (name == "terminal/release" || name == "terminal/close") return Method::TerminalRelease;
  if (name == "terminal/wait_for_exit" || name == "terminal/waitForExit") return Method::TerminalWait;
  return std::nullopt;
}

// Writing throws when a string in the result or id is not UTF-8. The caller catches that, so a
// call from elsewhere needs its own handling.
std::string result_response(const nlohmann::json& id, nlohmann::json result) {
  return nlohmann::json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}.dump();
}

}  // namespace

// Checks the params, finds the method, then resolves the VM, and the first failure decides the
// answer. An unknown method with array params is therefore refused for its params, not for its
// name.
boost::asio::awaitable<std::expected<nlohmann::json, AcpDispatchError>> handle_acp_host_request(
    protocol::OwnershipScope scope, std::string method, std::optional<nlohmann::json> given) {
  // Missing and null params both become an empty object, so the handlers can look up keys without
  // testing the type first.
  nlohmann::json params = nlohmann::json::object();
  if (given && given->is_object()) params = std::move(*given);
  else if (given && !given->is_null())
    co_return Unexpected(
        AcpDispatchError{ACP_INVALID_PARAMS, fmt::format("{} requires object params", method), std::nullopt});

  auto found = find_method(method);
  if (!found)
    co_return Unexpected(AcpDispatchError{ACP_METHOD_NOT_FOUND, "Method not found: " + method,
                                          nlohmann::json{{"method", method}}});
  // Handled before the VM is resolved: for a VM that is gone the routing gives no reply and the
  // agent gets a refusal as its result, where the other methods answer with an internal error.
  if (*found == Method::Permission) co_return co_await request_permission(std::move(scope), std::move(params));
  auto vm = resolve_acp_agent(scope);
  if (!vm) co_return Unexpected(std::move(vm.error()));
  switch (*found) {
    case Method::Read: co_return co_await read_file(GuestFiles(*vm), std::move(params));
    case Method::Write: co_return co_await write_file(GuestFiles(*vm), std::move(params));
    case Method::ReadDir: co_return co_await read_dir(GuestFiles(*vm), std::move(params));
    case Method::TerminalCreate: co_return handle_acp_create_terminal(*vm, params);
    case Method::TerminalOutput: co_return handle_acp_read_terminal(*vm, params);
    case Method::TerminalWrite: co_return handle_acp_write_terminal(*vm, params);
    case Method::TerminalKill: co_return handle_acp_kill_terminal(*vm, params);
    case Method::TerminalResize: co_return handle_acp_resize_terminal(*vm, params);
    case Method::TerminalRelease: co_return handle_acp_release_terminal(*vm, params);
    case Method::TerminalWait:
      // The one terminal method that is awaited, as it may last until the process ends. Sessions
      // and params are moved in because nothing here uses them afterwards.
      co_return co_await handle_acp_wait_for_terminal_exit(std::move(*vm), std::move(params));
    // Cannot be reached, as this method has returned above; it keeps the switch complete over the
    // enum.
    case Method::Permission: break;
  }
  co_return Unexpected(AcpDispatchError{ACP_METHOD_NOT_FOUND, "Method not found: " + method, std::nullopt});
}

// Turns each outcome into one response text. For {"id":7,"method":"fs/read","params":{}} on a live
// VM, the missing path comes back as -32602, "fs/read requires a string path", with id 7.
boost::asio::awaitable<std::string> dispatch_acp_host_request(std::string text, protocol::OwnershipScope scope) {
  auto request = parse_outside_json(text);
  if (!request)
    co_return acp_error_response(nullptr, ACP_PARSE_ERROR, "Parse error: " + request.error().text(), std::nullopt);
  // Stays null when the request has no id; such a request is still carried out and answered.
  nlohmann::json id = nullptr;
  std::optional<nlohmann::json> params;
  std::string method;
  if (request->is_object()) {
    // The id is copied before the method is checked, so a request without a method is still
    // answered under its own id.
    if (auto it = request->find("id"); it != request->end()) id = *it;
    if (auto it = request->find("params"); it != request->end()) params = std::move(*it);
    if (auto it = request->find("method"); it != request->end() && it->is_string()) method = it->get<std::string>();
    else request = nlohmann::json(nullptr);
  }
  if (!request->is_object())
    co_return acp_error_response(id, ACP_INVALID_REQUEST, "Invalid Request: missing method", std::nullopt);

  auto handled = co_await handle_acp_host_request(std::move(scope), std::move(method), std::move(params));
  if (!handled) co_return acp_error_response(id, handled.error().code, handled.error().message, handled.error().data);
  try {
    co_return result_response(id, std::move(*handled));
  } catch (const nlohmann::json::exception& e) {
    // The id is answered as null, because it was part of the value that could not be written.
    co_return acp_error_response(nullptr, ACP_INTERNAL_ERROR, e.what(), std::nullopt);
  }
}

}  // namespace korvane::client
