// The actor's view of its VM: the client-object operations that the worker,
// the preview proxy and the actions call, behind one interface so that the
// action layer is driven and tested without a sidecar. `VmLauncher` brings
// one up from a client configuration.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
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
#include "sidecar-protocol/requests.hpp"
#include "sidecar-protocol/responses.hpp"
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
  virtual VmOp<void> write_file(std::string path, Bytes content) = 0;
  virtual VmOp<std::vector<BatchReadResult>> read_files(std::vector<std::string> paths) = 0;
  virtual VmOp<std::vector<BatchWriteResult>> write_files(std::vector<BatchWriteEntry> entries) = 0;
  virtual VmOp<void> mkdirp(std::string path) = 0;
  virtual VmOp<void> move_path(std::string from, std::string to) = 0;
  virtual VmOp<std::vector<VirtualDirEntry>> acp_read_dir_with_types(std::string path) = 0;
  virtual VmOp<std::vector<DirEntry>> readdir_recursive(std::string path) = 0;
  virtual VmOp<client::HttpResponse> fetch(std::uint16_t port, client::HttpRequest request) = 0;
  // The client object behind the VM, for the actions whose tasks outlive
  // one call (process and shell pumps); none for a VM without one.
  virtual const client::Korvane* korvane() const { return nullptr; }
  // Stops the VM's work and disposes of it; the object is dropped afterwards.
  virtual VmOp<void> shutdown() = 0;
};

using VmHandle = std::shared_ptr<ActorVm>;

class VmLauncher {
 public:
  virtual ~VmLauncher() = default;
  // The error's text is what the worker reports after "korvane vm bring-up failed: ".
  virtual VmOp<VmHandle> create(client::KorvaneConfig config) = 0;
};

}  // namespace korvane::plugin::vm
