// The limits vocabulary, shared by the client's limits block and the VM
// creation document's limits record. Each group of leaves is described once
// (Boost.Describe) and the sections are listed once; both sides' records,
// readers and writers walk those descriptions. A key is its member's name in
// lowerCamelCase, made at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <boost/pfr.hpp>
#include <nlohmann/json.hpp>

#include "json/json_record.hpp"
#include "json/json_writer.hpp"

namespace korvane::vmconfig {

using Limit = std::optional<std::uint64_t>;

// ---- the leaves, in written order ----

struct ResourceLeaves {
  Limit cpu_count, max_processes, max_open_fds, max_pipes, max_ptys, max_sockets, max_connections,
      max_socket_buffered_bytes, max_socket_datagram_queue_len, max_filesystem_bytes, max_inode_count,
      max_blocking_read_ms, max_pread_bytes, max_fd_write_bytes, max_process_argv_bytes, max_process_env_bytes,
      max_readdir_entries;
  bool operator==(const ResourceLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResourceLeaves, (),
                      (cpu_count, max_processes, max_open_fds, max_pipes, max_ptys, max_sockets, max_connections,
                       max_socket_buffered_bytes, max_socket_datagram_queue_len, max_filesystem_bytes, max_inode_count,
                       max_blocking_read_ms, max_pread_bytes, max_fd_write_bytes, max_process_argv_bytes,
                       max_process_env_bytes, max_readdir_entries))

// Only the VM record bounds recursive walks.
struct RecursiveFsLeaves {
  Limit max_recursive_fs_depth, max_recursive_fs_entries;
  bool operator==(const RecursiveFsLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(RecursiveFsLeaves, (), (max_recursive_fs_depth, max_recursive_fs_entries))

struct WasmResourceLeaves {
  Limit max_wasm_fuel, max_wasm_memory_bytes, max_wasm_stack_bytes;
  bool operator==(const WasmResourceLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(WasmResourceLeaves, (), (max_wasm_fuel, max_wasm_memory_bytes, max_wasm_stack_bytes))

// The client's resources section and the VM record's.
struct ClientResourceLeaves : ResourceLeaves, WasmResourceLeaves {
  bool operator==(const ClientResourceLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(ClientResourceLeaves, (ResourceLeaves, WasmResourceLeaves), ())
struct VmResourceLeaves : ResourceLeaves, RecursiveFsLeaves, WasmResourceLeaves {
  bool operator==(const VmResourceLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(VmResourceLeaves, (ResourceLeaves, RecursiveFsLeaves, WasmResourceLeaves), ())

struct HttpLeaves {
  Limit max_fetch_response_bytes;
  bool operator==(const HttpLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(HttpLeaves, (), (max_fetch_response_bytes))

struct ToolLeaves {
  Limit default_tool_timeout_ms, max_tool_timeout_ms, max_registered_toolkits, max_registered_tools_per_vm,
      max_tools_per_toolkit, max_tool_schema_bytes, max_tool_examples_per_tool, max_tool_example_input_bytes;
  bool operator==(const ToolLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(ToolLeaves, (),
                      (default_tool_timeout_ms, max_tool_timeout_ms, max_registered_toolkits,
                       max_registered_tools_per_vm, max_tools_per_toolkit, max_tool_schema_bytes,
                       max_tool_examples_per_tool, max_tool_example_input_bytes))

struct PluginLeaves {
  Limit max_persisted_manifest_bytes, max_persisted_manifest_file_bytes;
  bool operator==(const PluginLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(PluginLeaves, (), (max_persisted_manifest_bytes, max_persisted_manifest_file_bytes))

struct AcpLeaves {
  Limit max_read_line_bytes, stdout_buffer_byte_limit;
  bool operator==(const AcpLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(AcpLeaves, (), (max_read_line_bytes, stdout_buffer_byte_limit))

struct JsRuntimeLeaves {
  Limit v8_heap_limit_mb, sync_rpc_wait_timeout_ms, cpu_time_limit_ms, wall_clock_limit_ms,
      import_cache_materialize_timeout_ms, captured_output_limit_bytes, stdin_buffer_limit_bytes,
      event_payload_limit_bytes, v8_ipc_max_frame_bytes;
  bool operator==(const JsRuntimeLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(JsRuntimeLeaves, (),
                      (v8_heap_limit_mb, sync_rpc_wait_timeout_ms, cpu_time_limit_ms, wall_clock_limit_ms,
                       import_cache_materialize_timeout_ms, captured_output_limit_bytes, stdin_buffer_limit_bytes,
                       event_payload_limit_bytes, v8_ipc_max_frame_bytes))

struct PythonLeaves {
  Limit output_buffer_max_bytes, execution_timeout_ms, max_old_space_mb, vfs_rpc_timeout_ms;
  bool operator==(const PythonLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(PythonLeaves, (), (output_buffer_max_bytes, execution_timeout_ms, max_old_space_mb,
                                         vfs_rpc_timeout_ms))

struct WasmLeaves {
  Limit max_module_file_bytes, captured_output_limit_bytes, sync_read_limit_bytes, prewarm_timeout_ms,
      runner_heap_limit_mb;
  bool operator==(const WasmLeaves&) const = default;
};
BOOST_DESCRIBE_STRUCT(WasmLeaves, (), (max_module_file_bytes, captured_output_limit_bytes, sync_read_limit_bytes,
                                       prewarm_timeout_ms, runner_heap_limit_mb))

namespace detail {
template <class... Groups>
constexpr bool every_field_described(boost::mp11::mp_list<Groups...>) {
  using boost::describe::describe_members, boost::describe::mod_public;
  return ((boost::pfr::tuple_size_v<Groups> == boost::mp11::mp_size<describe_members<Groups, mod_public>>::value) &&
          ...);
}
}  // namespace detail
static_assert(detail::every_field_described(
                  boost::mp11::mp_list<ResourceLeaves, RecursiveFsLeaves, WasmResourceLeaves, HttpLeaves, ToolLeaves,
                                       PluginLeaves, AcpLeaves, JsRuntimeLeaves, PythonLeaves, WasmLeaves>{}),
              "a leaf group's description must name every field");

// ---- sections ----

// A record name given as a template argument ("HttpLimits").
template <std::size_t N>
struct RecordName {
  char text[N]{};
  constexpr RecordName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

namespace detail {
// `a` then `b`, with static storage.
template <RecordName A, const std::string_view& B>
struct Joined {
  static constexpr std::size_t size = sizeof(A.text) - 1 + B.size();
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < sizeof(A.text); ++i) out[n++] = A.text[i];
    for (char c : B) out[n++] = c;
    return out;
  }();
  static constexpr std::string_view value{text.data(), size};
};
}  // namespace detail

// One section of a side: its leaves, the name its expectations use (the
// side's suffix after `Name`) and the side's rule for unknown keys. A side
// gives `kSectionSuffix`, `kUnknown` and its `ResourceLeaves`.
template <class Side, RecordName Name, class Leaves>
struct LimitsSection : Leaves {
  static constexpr std::string_view kName = detail::Joined<Name, Side::kSectionSuffix>::value;
  static constexpr json::UnknownKeys kUnknown = Side::kUnknown;
  BOOST_DESCRIBE_CLASS(LimitsSection, (Leaves), (), (), ())
  bool operator==(const LimitsSection&) const = default;
};

// The sections of a side, in written order.
template <class Side>
struct LimitsSections {
  using Resources = LimitsSection<Side, "ResourceLimits", typename Side::ResourceLeaves>;
  using Http = LimitsSection<Side, "HttpLimits", HttpLeaves>;
  using Tools = LimitsSection<Side, "ToolLimits", ToolLeaves>;
  using Plugins = LimitsSection<Side, "PluginLimits", PluginLeaves>;
  using Acp = LimitsSection<Side, "AcpLimits", AcpLeaves>;
  using JsRuntime = LimitsSection<Side, "JsRuntimeLimits", JsRuntimeLeaves>;
  using Python = LimitsSection<Side, "PythonLimits", PythonLeaves>;
  using Wasm = LimitsSection<Side, "WasmLimits", WasmLeaves>;

  std::optional<Resources> resources;
  std::optional<Http> http;
  std::optional<Tools> tools;
  std::optional<Plugins> plugins;
  std::optional<Acp> acp;
  std::optional<JsRuntime> js_runtime;
  std::optional<Python> python;
  std::optional<Wasm> wasm;

  static constexpr json::UnknownKeys kUnknown = Side::kUnknown;
  BOOST_DESCRIBE_CLASS(LimitsSections, (), (resources, http, tools, plugins, acp, js_runtime, python, wasm), (), ())
  bool operator==(const LimitsSections&) const = default;
};

// ---- keys ----

// The described members of a limits record, its bases' first.
template <class T>
using LimitsMembers =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

namespace detail {
constexpr std::size_t lower_camel(std::string_view member, char* out) {
  std::size_t n = 0;
  bool upper = false;
  for (char c : member) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out[n++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return n;
}

template <class D>
struct KeyOf {
  static constexpr std::string_view member = D::name;
  static constexpr auto text = [] {
    std::pair<std::array<char, member.size()>, std::size_t> out{};
    out.second = lower_camel(member, out.first.data());
    return out;
  }();
  static constexpr std::string_view value{text.first.data(), text.second};
};

template <class T>
struct IsLimitsSection : std::false_type {};
template <class Side, RecordName Name, class Leaves>
struct IsLimitsSection<LimitsSection<Side, Name, Leaves>> : std::true_type {};
}  // namespace detail

// The JSON key of a member descriptor: cpu_count is "cpuCount".
template <class D>
inline constexpr std::string_view limits_key = detail::KeyOf<D>::value;

// ---- reading and writing ----

namespace detail {
template <class T, class D>
json::Status read_limits_member(json::Reader& r, T& out) {
  using M = std::remove_cvref_t<decltype(out.*D::pointer)>;
  auto v = json::decode(r, json::Tag<M>{});
  if (!v) return std::unexpected(std::move(v.error()));
  out.*D::pointer = std::move(*v);
  return {};
}
}  // namespace detail

// A limits record (a section, or a side's sections given `kName`) read by
// the record rules; the record is made once.
template <class T>
json::Result<T> decode_limits(json::Reader& r) {
  static const json::Record<T> record = [] {
    json::Record<T> rec{T::kName, T::kUnknown, {}};
    boost::mp11::mp_for_each<LimitsMembers<T>>([&]<class D>(D) {
      rec.fields.push_back({limits_key<D>, &detail::read_limits_member<T, D>});
    });
    return rec;
  }();
  return json::decode_record(r, record);
}

// Sections are found by the readers of their options.
template <class S>
  requires detail::IsLimitsSection<S>::value
json::Result<S> decode(json::Reader& r, json::Tag<S>) {
  return decode_limits<S>(r);
}

// The given sections and leaves as a JSON object.
template <class T>
nlohmann::json limits_to_json(const T& record) {
  auto out = nlohmann::json::object();
  boost::mp11::mp_for_each<LimitsMembers<T>>([&]<class D>(D) {
    const auto& v = record.*D::pointer;
    if (!v) return;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, Limit>)
      out[std::string(limits_key<D>)] = *v;
    else
      out[std::string(limits_key<D>)] = limits_to_json(*v);
  });
  return out;
}

// The given sections and leaves as a compact object, in declaration order.
template <class T>
void write_limits(json::JsonWriter& w, const T& record) {
  w.begin_object();
  boost::mp11::mp_for_each<LimitsMembers<T>>([&]<class D>(D) {
    const auto& v = record.*D::pointer;
    if (!v) return;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, Limit>)
      w.member(limits_key<D>, *v);
    else
      w.member(limits_key<D>, [&] { write_limits(w, *v); });
  });
  w.end_object();
}

}  // namespace korvane::vmconfig
