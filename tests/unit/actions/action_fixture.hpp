// Test equipment for the action layer: a host instance of the dev host (its
// table, record and database, no plug-in loaded), a VM whose guest file
// system is a map in memory, and a runner for one action.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "actor-plugin-abi/cbor_json.hpp"
#include "actor-plugin-abi/cbor_reader.hpp"
#include "actor-plugin-abi/cbor_writer.hpp"
#include "actor-plugin/actions/dispatch.hpp"
#include "actor-plugin/host_ctx.hpp"
#include "actor-plugin/vm/actor_vm.hpp"
#include "completer.hpp"
#include "host_instance.hpp"
#include "plugin_library.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace korvane::plugin::testing {

using abi::Bytes;
using abi::codec::CborArray;
using abi::codec::CborBytes;
using abi::codec::CborEntry;
using abi::codec::CborMap;
using abi::codec::CborValue;

// Runs a coroutine on the runtime to its end, failing the test after 10 s.
template <class T>
T run(rt::Runtime& runtime, boost::asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<rt::TaskResult<T>>>();
  auto future = promise->get_future();
  auto outer = [](boost::asio::awaitable<T> body,
                  std::shared_ptr<std::promise<rt::TaskResult<T>>> p) -> boost::asio::awaitable<void> {
    auto inner = rt::spawn(rt::Executor::current(), std::move(body));
    p->set_value(co_await inner.join());
  };
  rt::spawn(runtime.executor(), outer(std::move(op), promise)).detach();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("hung");
  auto r = future.get();
  if (!r) throw std::runtime_error("coroutine failed: " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline Bytes cbor(const CborValue& v) { return abi::codec::encode_cbor(v); }
inline Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A decoded value as compact JSON text, maps in their own order.
std::string json_text(const CborValue& v);
// A reply body read back as JSON text ("! not cbor" when it is not CBOR).
inline std::string as_json(const Bytes& body) {
  auto v = abi::codec::read_cbor(body);
  return v ? json_text(*v) : "! not cbor";
}

// A guest file system in memory. Kernel errors look like the sidecar's.
class MemoryVm final : public vm::ActorVm {
 public:
  std::map<std::string, Bytes> files;
  std::set<std::string> dirs{"/"};
  std::vector<protocol::GuestFilesystemCallRequest> fs_calls;  // what guest_fs_call was sent
  std::vector<std::string> calls;                              // every operation, by name

  vm::VmOp<protocol::GuestFilesystemResultResponse> guest_fs_call(protocol::GuestFilesystemCallRequest req) override;
  vm::VmOp<bool> kernel_exists(std::string path) override;
  vm::VmOp<std::vector<std::string>> kernel_readdir(std::string path) override;
  vm::VmOp<Bytes> read_file(std::string path) override;
  vm::VmOp<void> write_file(std::string path, Bytes content) override;
  vm::VmOp<std::vector<vm::BatchReadResult>> read_files(std::vector<std::string> paths) override;
  vm::VmOp<std::vector<vm::BatchWriteResult>> write_files(std::vector<vm::BatchWriteEntry> entries) override;
  vm::VmOp<void> mkdirp(std::string path) override;
  vm::VmOp<void> move_path(std::string from, std::string to) override;
  vm::VmOp<std::vector<vm::VirtualDirEntry>> acp_read_dir_with_types(std::string path) override;
  vm::VmOp<std::vector<vm::DirEntry>> readdir_recursive(std::string path) override;
  vm::VmOp<client::HttpResponse> fetch(std::uint16_t port, client::HttpRequest request) override;
  vm::VmOp<std::map<std::string, std::vector<std::string>>> provided_commands() override;
  vm::VmOp<void> shutdown() override;

  std::optional<std::string> fail_shutdown;  // the shutdown's error, when set
  std::atomic<bool> hang_exists{false};      // kernel_exists then waits (nearly) forever
  std::atomic<bool> entered_hang{false};
  std::optional<client::HttpResponse> fetch_answer;  // none: fetch fails
  std::vector<std::pair<std::uint16_t, client::HttpRequest>> fetches;
  // The provided-commands answer; none: the request is rejected.
  std::optional<std::map<std::string, std::vector<std::string>>> provided = std::map<std::string, std::vector<std::string>>{};
};

// One host instance and a HostCtx over its table.
class ActionTest : public ::testing::Test {
 protected:
  ActionTest();
  ~ActionTest() override;

  // Dispatches one action; its reply (none when it sent none).
  std::optional<devhost::Reply> act(std::string name, const Bytes& args);
  std::optional<devhost::Reply> act(std::string name, const CborValue& args) { return act(std::move(name), cbor(args)); }
  // The reply of an action that must succeed, as JSON text.
  std::string ok(std::string name, const CborValue& args);
  // The error text of an action that must fail.
  std::string err(std::string name, const CborValue& args);
  std::string err(std::string name, const Bytes& args);
  std::vector<devhost::LogLine> logs() const { return instance_->records().logs; }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return testing::run(runtime_, std::move(op));
  }
  // Runs SQL on the actor's database directly.
  void sql(const std::string& script);

  rt::Runtime runtime_{2};
  devhost::PluginExports exports_{};
  devhost::Completer completer_{1, 1};
  std::unique_ptr<devhost::HostInstance> instance_;
  std::optional<HostCtx> ctx_;
  MemoryVm vm_;
  client::KorvaneConfigJson config_;
  actions::Vars vars_;
  std::uint64_t next_id_ = 1;
  devhost::ActorDb* db_ = nullptr;  // owned by the instance; used between actions only
};

}  // namespace korvane::plugin::testing
