// The limits vocabulary, shared by the client's limits block and the VM
// creation document's limits record: every section and leaf is listed once
// here, and both sides' records, readers and writers are made from the lists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json_record.hpp"
#include "json/json_writer.hpp"

// X(member, "key") per leaf, in declaration order.
#define KORVANE_RESOURCE_LEAVES_HEAD(X)                                                            \
  X(cpu_count, "cpuCount") X(max_processes, "maxProcesses") X(max_open_fds, "maxOpenFds")          \
  X(max_pipes, "maxPipes") X(max_ptys, "maxPtys") X(max_sockets, "maxSockets")                     \
  X(max_connections, "maxConnections") X(max_socket_buffered_bytes, "maxSocketBufferedBytes")      \
  X(max_socket_datagram_queue_len, "maxSocketDatagramQueueLen")                                    \
  X(max_filesystem_bytes, "maxFilesystemBytes") X(max_inode_count, "maxInodeCount")                \
  X(max_blocking_read_ms, "maxBlockingReadMs") X(max_pread_bytes, "maxPreadBytes")                 \
  X(max_fd_write_bytes, "maxFdWriteBytes") X(max_process_argv_bytes, "maxProcessArgvBytes")        \
  X(max_process_env_bytes, "maxProcessEnvBytes") X(max_readdir_entries, "maxReaddirEntries")
#define KORVANE_RESOURCE_LEAVES_RECURSIVE(X) \
  X(max_recursive_fs_depth, "maxRecursiveFsDepth") X(max_recursive_fs_entries, "maxRecursiveFsEntries")
#define KORVANE_RESOURCE_LEAVES_TAIL(X)                                                  \
  X(max_wasm_fuel, "maxWasmFuel") X(max_wasm_memory_bytes, "maxWasmMemoryBytes") \
  X(max_wasm_stack_bytes, "maxWasmStackBytes")

// The client's resources section and the VM record's (two more leaves).
#define KORVANE_RESOURCE_LEAVES(X) KORVANE_RESOURCE_LEAVES_HEAD(X) KORVANE_RESOURCE_LEAVES_TAIL(X)
#define KORVANE_RESOURCE_CONFIG_LEAVES(X) \
  KORVANE_RESOURCE_LEAVES_HEAD(X) KORVANE_RESOURCE_LEAVES_RECURSIVE(X) KORVANE_RESOURCE_LEAVES_TAIL(X)

#define KORVANE_HTTP_LEAVES(X) X(max_fetch_response_bytes, "maxFetchResponseBytes")
#define KORVANE_TOOL_LEAVES(X)                                                                          \
  X(default_tool_timeout_ms, "defaultToolTimeoutMs") X(max_tool_timeout_ms, "maxToolTimeoutMs")          \
  X(max_registered_toolkits, "maxRegisteredToolkits") X(max_registered_tools_per_vm, "maxRegisteredToolsPerVm") \
  X(max_tools_per_toolkit, "maxToolsPerToolkit") X(max_tool_schema_bytes, "maxToolSchemaBytes")          \
  X(max_tool_examples_per_tool, "maxToolExamplesPerTool") X(max_tool_example_input_bytes, "maxToolExampleInputBytes")
#define KORVANE_PLUGIN_LEAVES(X) \
  X(max_persisted_manifest_bytes, "maxPersistedManifestBytes") \
  X(max_persisted_manifest_file_bytes, "maxPersistedManifestFileBytes")
#define KORVANE_ACP_LEAVES(X) X(max_read_line_bytes, "maxReadLineBytes") X(stdout_buffer_byte_limit, "stdoutBufferByteLimit")
#define KORVANE_JS_RUNTIME_LEAVES(X)                                                                    \
  X(v8_heap_limit_mb, "v8HeapLimitMb") X(sync_rpc_wait_timeout_ms, "syncRpcWaitTimeoutMs")               \
  X(cpu_time_limit_ms, "cpuTimeLimitMs") X(wall_clock_limit_ms, "wallClockLimitMs")                     \
  X(import_cache_materialize_timeout_ms, "importCacheMaterializeTimeoutMs")                             \
  X(captured_output_limit_bytes, "capturedOutputLimitBytes") X(stdin_buffer_limit_bytes, "stdinBufferLimitBytes") \
  X(event_payload_limit_bytes, "eventPayloadLimitBytes") X(v8_ipc_max_frame_bytes, "v8IpcMaxFrameBytes")
#define KORVANE_PYTHON_LEAVES(X)                                                                       \
  X(output_buffer_max_bytes, "outputBufferMaxBytes") X(execution_timeout_ms, "executionTimeoutMs")      \
  X(max_old_space_mb, "maxOldSpaceMb") X(vfs_rpc_timeout_ms, "vfsRpcTimeoutMs")
#define KORVANE_WASM_LEAVES(X)                                                                         \
  X(max_module_file_bytes, "maxModuleFileBytes") X(captured_output_limit_bytes, "capturedOutputLimitBytes") \
  X(sync_read_limit_bytes, "syncReadLimitBytes") X(prewarm_timeout_ms, "prewarmTimeoutMs")             \
  X(runner_heap_limit_mb, "runnerHeapLimitMb")

// X(member, "key", TypeStem, LEAVES) per section, in declaration order; the
// resources leaves are given by the caller.
#define KORVANE_LIMITS_SECTIONS(X, RESOURCE_LEAVES)                                      \
  X(resources, "resources", Resource, RESOURCE_LEAVES) X(http, "http", Http, KORVANE_HTTP_LEAVES) \
  X(tools, "tools", Tool, KORVANE_TOOL_LEAVES) X(plugins, "plugins", Plugin, KORVANE_PLUGIN_LEAVES) \
  X(acp, "acp", Acp, KORVANE_ACP_LEAVES) X(js_runtime, "jsRuntime", JsRuntime, KORVANE_JS_RUNTIME_LEAVES) \
  X(python, "python", Python, KORVANE_PYTHON_LEAVES) X(wasm, "wasm", Wasm, KORVANE_WASM_LEAVES)

#define KORVANE_LIMIT_MEMBER(member, key) std::optional<std::uint64_t> member;
#define KORVANE_LIMIT_LEAF(member, key) {key, &Self::member},

// One section record: its leaves as optional members, the leaf table and
// the expected-type name.
#define KORVANE_LIMITS_SECTION_STRUCT(Name, LEAVES)                              \
  struct Name {                                                                  \
    using Self = Name;                                                           \
    LEAVES(KORVANE_LIMIT_MEMBER)                                                 \
    static constexpr std::string_view kName = #Name;                             \
    static std::span<const ::korvane::vmconfig::LimitLeaf<Name>> leaves() {      \
      static const ::korvane::vmconfig::LimitLeaf<Name> table[] = {LEAVES(KORVANE_LIMIT_LEAF)}; \
      return table;                                                              \
    }                                                                            \
    friend bool operator==(const Name&, const Name&) = default;                  \
  };

namespace korvane::vmconfig {

template <class S>
struct LimitLeaf {
  std::string_view key;
  std::optional<std::uint64_t> S::*member;
};

// A section read by the record rules, leaves as unsigned 64-bit numbers.
template <class S, json::UnknownKeys Unknown>
json::Result<S> decode_limits_section(json::Reader& r) {
  static const json::Record<S> record = [] {
    json::Record<S> rec{S::kName, Unknown, {}};
    for (const auto& leaf : S::leaves()) {
      auto member = leaf.member;
      rec.fields.push_back({leaf.key, [member](json::Reader& rr, S& out) -> json::Status {
                              auto v = json::decode(rr, json::Tag<std::optional<std::uint64_t>>{});
                              if (!v) return std::unexpected(std::move(v.error()));
                              out.*member = *v;
                              return {};
                            }});
    }
    return rec;
  }();
  return json::decode_record(r, record);
}

// The given leaves as a JSON object.
template <class S>
nlohmann::json limits_section_to_json(const S& section) {
  auto out = nlohmann::json::object();
  for (const auto& leaf : S::leaves())
    if (const auto& v = section.*leaf.member) out[std::string(leaf.key)] = *v;
  return out;
}

// The given leaves as a compact object, in declaration order.
template <class S>
void write_limits_section(json::JsonWriter& w, const S& section) {
  w.begin_object();
  for (const auto& leaf : S::leaves())
    if (const auto& v = section.*leaf.member) w.member(leaf.key, *v);
  w.end_object();
}

}  // namespace korvane::vmconfig
