// How the client's records travel in the plug-in's replies and broadcasts: their
// keys, in the order they are written. The client's types carry no encoding.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "actor-plugin-abi/json_compat_encoder.hpp"
#include "client/acp/session_types.hpp"
#include "client/core/json_rpc.hpp"
#include "client/processes/process_types.hpp"

namespace korvane::client {

constexpr auto record_fields(std::type_identity<SpawnedProcessInfo>) {
  using abi::codec::field;
  return std::tuple{field("pid", &SpawnedProcessInfo::pid),
                    field("command", &SpawnedProcessInfo::command),
                    field("args", &SpawnedProcessInfo::args),
                    field("running", &SpawnedProcessInfo::running),
                    field("exitCode", &SpawnedProcessInfo::exit_code),
                    field("startedAt", &SpawnedProcessInfo::started_at)};
}

constexpr auto record_fields(std::type_identity<ProcessInfo>) {
  using abi::codec::field;
  return std::tuple{field("pid", &ProcessInfo::pid),         field("ppid", &ProcessInfo::ppid),
                    field("pgid", &ProcessInfo::pgid),       field("sid", &ProcessInfo::sid),
                    field("driver", &ProcessInfo::driver),   field("command", &ProcessInfo::command),
                    field("args", &ProcessInfo::args),       field("cwd", &ProcessInfo::cwd),
                    field("status", &ProcessInfo::status),   field("exitCode", &ProcessInfo::exit_code),
                    field("startTime", &ProcessInfo::start_time), field("exitTime", &ProcessInfo::exit_time)};
}

constexpr auto record_fields(std::type_identity<JsonRpcError>) {
  using abi::codec::field;
  return std::tuple{field("code", &JsonRpcError::code), field("message", &JsonRpcError::message),
                    field("data", &JsonRpcError::data, abi::codec::omit_if_absent)};
}

constexpr auto record_fields(std::type_identity<JsonRpcResponse>) {
  using abi::codec::field;
  return std::tuple{field("jsonrpc", &JsonRpcResponse::jsonrpc), field("id", &JsonRpcResponse::id),
                    field("result", &JsonRpcResponse::result, abi::codec::omit_if_absent),
                    field("error", &JsonRpcResponse::error, abi::codec::omit_if_absent)};
}

constexpr auto record_fields(std::type_identity<AgentExitEvent>) {
  using abi::codec::field;
  return std::tuple{field("sessionId", &AgentExitEvent::session_id),
                    field("agentType", &AgentExitEvent::agent_type),
                    field("processId", &AgentExitEvent::process_id),
                    field("exitCode", &AgentExitEvent::exit_code),
                    field("restart", &AgentExitEvent::restart),
                    field("restartCount", &AgentExitEvent::restart_count),
                    field("maxRestarts", &AgentExitEvent::max_restarts)};
}

}  // namespace korvane::client

// One open-ended map: the twelve keys of its info, then "children".
template <>
struct korvane::abi::codec::JsonCompatEncode<korvane::client::ProcessTreeNode> {
  static void write(JsonCompatSerializer& s, const korvane::client::ProcessTreeNode& node) {
    auto map = s.begin_open_struct();
    map.write_fields_of(node.info);
    map.write_field("children", node.children);
    map.end();
  }
};

// An id as its number or text; an absent or null id as null.
template <>
struct korvane::abi::codec::JsonCompatEncode<korvane::client::JsonRpcId> {
  static void write(JsonCompatSerializer& s, const korvane::client::JsonRpcId& id) {
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) s.write_null();
          else s.write(v);
        },
        id);
  }
};
