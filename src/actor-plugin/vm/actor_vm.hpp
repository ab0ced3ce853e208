// The actor's view of its VM: the client-object operations that the worker,
// the preview proxy and the actions call, behind one interface so that the
// action layer is driven and tested without a sidecar. `VmLauncher` brings
// one up from a client configuration.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor-plugin-abi/cbor_record.hpp"
#include "client/config/config.hpp"
#include "client/files/fetch_types.hpp"
#include "runtime/cancellation.hpp"
#include "sidecar-protocol/requests.hpp"
#include "sidecar-protocol/responses.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace korvane::client {
class Korvane;
}

namespace korvane::plugin::vm {

using Bytes = std::vector<std::uint8_t>;
template <class T>
using VmResult = std::expected<T, util::Error>;
template <class T>
using VmOp = boost::asio::awaitable<VmResult<T>>;

struct BatchReadResult {
  std::string path;
  std::optional<Bytes> content;
  std::optional<std::string> error;
};
struct BatchWriteEntry {
  std::string path;
  Bytes content;
};
struct BatchWriteResult {
  std::string path;
  bool success = false;
  std::optional<std::string> error;
};
struct VirtualDirEntry {
  std::string name;
  bool is_directory = false;
  bool is_symbolic_link = false;
};

enum class DirEntryType { file, directory, symlink };
constexpr auto enum_cases(std::type_identity<DirEntryType>) {
  return std::array<std::string_view, 3>{"file", "directory", "symlink"};
}
struct DirEntry {
  std::string path;
  DirEntryType type = DirEntryType::file;
  std::uint64_t size = 0;
  static constexpr std::string_view record_name = "DirEntry";
  static constexpr auto fields = std::tuple{abi::codec::field("path", &DirEntry::path),
                                            abi::codec::field("type", &DirEntry::type),
                                            abi::codec::field("size", &DirEntry::size)};
};

// One running VM, as the client object serves it. The kernel_* calls and
// guest_fs_call send their request as given; every other operation checks
// its guest paths first. Every failure is the client's error as an error value.
class ActorVm {
 public:
  virtual ~ActorVm() = default;

  virtual VmOp<protocol::GuestFilesystemResultResponse> guest_fs_call(protocol::GuestFilesystemCallRequest req) = 0;
  virtual VmOp<bool> kernel_exists(std::string path) = 0;
  virtual VmOp<std::vector<std::string>> kernel_readdir(std::string path) = 0;
  virtual VmOp<Bytes> read_file(std::string path) = 0;
  // As read_file, the content as its canonical Base64 text.
  virtual VmOp<std::string> read_file_base64(std::string path) {
    auto bytes = co_await read_file(std::move(path));
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return util::base64_encode(*bytes);
  }
  virtual VmOp<void> write_file(std::string path, Bytes content) = 0;
  virtual VmOp<std::vector<BatchReadResult>> read_files(std::vector<std::string> paths) = 0;
  virtual VmOp<std::vector<BatchWriteResult>> write_files(std::vector<BatchWriteEntry> entries) = 0;
  virtual VmOp<void> mkdirp(std::string path) = 0;
  virtual VmOp<void> move_path(std::string from, std::string to) = 0;
  virtual VmOp<std::vector<VirtualDirEntry>> acp_read_dir_with_types(std::string path) = 0;
  virtual VmOp<std::vector<DirEntry>> readdir_recursive(std::string path) = 0;
  virtual VmOp<client::HttpResponse> fetch(std::uint16_t port, client::HttpRequest request) = 0;
  // Package name to the commands the VM provides for it.
  virtual VmOp<std::map<std::string, std::vector<std::string>>> provided_commands() = 0;
  // The client object behind the VM, for the actions whose tasks outlive
  // one call (process and shell pumps); none for a VM without one.
  virtual const client::Korvane* korvane() const { return nullptr; }
  // Stops the VM's work and disposes of it; the object is dropped afterwards.
  virtual VmOp<void> shutdown() = 0;
  // True once the VM's sidecar connection has ended (the sidecar died or
  // stopped reading): every later request can only fail.
  virtual bool connection_lost() const { return false; }
};

using VmHandle = std::shared_ptr<ActorVm>;

class VmLauncher {
 public:
  virtual ~VmLauncher() = default;
  // The error's text is what the worker reports after "korvane vm bring-up
  // failed: ". When `cancel` fires part-way, what was done is undone before
  // the creation fails.
  virtual VmOp<VmHandle> create(client::KorvaneConfig config, rt::CancellationToken cancel) = 0;
};

}  // namespace korvane::plugin::vm
