// The file actions: their argument types (WriteFileContent is shared with
// the shell and process stdin actions), their reply records, and one
// handler per path action over the actor's VM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "actor-plugin-abi/cbor_record.hpp"
#include "actor-plugin-abi/json_compat_encoder.hpp"
#include "actor-plugin-abi/positional_decoder.hpp"
#include "actor-plugin/vm/actor_vm.hpp"
#include "util/error.hpp"

namespace korvane::plugin::actions {

namespace codec = abi::codec;

// Text, a byte string or ["$Uint8Array", base64]: always plain bytes.
struct WriteFileContent {
  vm::Bytes bytes;
};

struct WriteFilesEntryArg {
  std::string path;
  WriteFileContent content;
  static constexpr std::string_view record_name = "WriteFilesEntryArg";
  static constexpr auto fields = std::tuple{codec::field("path", &WriteFilesEntryArg::path),
                                            codec::field("content", &WriteFilesEntryArg::content)};
};

struct DeleteFileOptions {
  bool recursive = false;
  static constexpr std::string_view record_name = "DeleteFileOptions";
  static constexpr auto fields = std::tuple{codec::field("recursive", &DeleteFileOptions::recursive, codec::defaulted)};
};

struct VirtualStat {
  std::uint32_t mode = 0;
  std::uint64_t size = 0, blocks = 0, dev = 0, rdev = 0;
  bool is_directory = false, is_symbolic_link = false;
  double atime_ms = 0, mtime_ms = 0, ctime_ms = 0, birthtime_ms = 0;
  std::uint64_t ino = 0, nlink = 0;
  std::uint32_t uid = 0, gid = 0;

  static VirtualStat from(const protocol::GuestFilesystemStat& s);
  static constexpr std::string_view record_name = "VirtualStat";
  static constexpr auto fields = std::tuple{
      codec::field("mode", &VirtualStat::mode),         codec::field("size", &VirtualStat::size),
      codec::field("blocks", &VirtualStat::blocks),     codec::field("dev", &VirtualStat::dev),
      codec::field("rdev", &VirtualStat::rdev),         codec::field("isDirectory", &VirtualStat::is_directory),
      codec::field("isSymbolicLink", &VirtualStat::is_symbolic_link),
      codec::field("atimeMs", &VirtualStat::atime_ms),  codec::field("mtimeMs", &VirtualStat::mtime_ms),
      codec::field("ctimeMs", &VirtualStat::ctime_ms),  codec::field("birthtimeMs", &VirtualStat::birthtime_ms),
      codec::field("ino", &VirtualStat::ino),           codec::field("nlink", &VirtualStat::nlink),
      codec::field("uid", &VirtualStat::uid),           codec::field("gid", &VirtualStat::gid)};
};

struct ReaddirEntryDto {
  std::string name;
  bool is_directory = false;
  bool is_symbolic_link = false;
  static constexpr std::string_view record_name = "ReaddirEntryDto";
  static constexpr auto fields = std::tuple{codec::field("name", &ReaddirEntryDto::name),
                                            codec::field("isDirectory", &ReaddirEntryDto::is_directory),
                                            codec::field("isSymbolicLink", &ReaddirEntryDto::is_symbolic_link)};
};

struct BatchReadResultDto {
  std::string path;
  std::optional<vm::Bytes> content;
  std::optional<std::string> error;
  static constexpr std::string_view record_name = "BatchReadResultDto";
  static constexpr auto fields =
      std::tuple{codec::field("path", &BatchReadResultDto::path),
                 codec::field("content", &BatchReadResultDto::content, codec::omit_if_absent),
                 codec::field("error", &BatchReadResultDto::error, codec::omit_if_absent)};
};

struct BatchWriteResultDto {
  std::string path;
  bool success = false;
  std::optional<std::string> error;
  static constexpr std::string_view record_name = "BatchWriteResultDto";
  static constexpr auto fields =
      std::tuple{codec::field("path", &BatchWriteResultDto::path), codec::field("success", &BatchWriteResultDto::success),
                 codec::field("error", &BatchWriteResultDto::error, codec::omit_if_absent)};
};

namespace filesystem {

template <class T>
using Op = vm::VmOp<T>;

Op<VirtualStat> stat(vm::ActorVm& vm, std::string path);
Op<bool> exists(vm::ActorVm& vm, std::string path);
// The content stays in Base64 from the sidecar's answer to the reply.
Op<abi::codec::Base64Bytes> read_file(vm::ActorVm& vm, std::string path);
Op<std::vector<BatchReadResultDto>> read_files(vm::ActorVm& vm, std::vector<std::string> paths);
Op<void> write_file(vm::ActorVm& vm, std::string path, WriteFileContent content);
Op<std::vector<BatchWriteResultDto>> write_files(vm::ActorVm& vm, std::vector<WriteFilesEntryArg> entries);
Op<void> delete_file(vm::ActorVm& vm, std::string path, std::optional<DeleteFileOptions> options);
Op<void> mkdir(vm::ActorVm& vm, std::string path);
Op<void> move_path(vm::ActorVm& vm, std::string from, std::string to);
Op<std::vector<std::string>> readdir(vm::ActorVm& vm, std::string path);
// None when the path is missing or not a directory.
Op<std::optional<std::vector<ReaddirEntryDto>>> readdir_entries(vm::ActorVm& vm, std::string path);
Op<std::vector<vm::DirEntry>> readdir_recursive(vm::ActorVm& vm, std::string path);

// Some text of the error's chain carries "ENOENT" or "ENOTDIR".
bool is_not_a_listable_dir(const util::Error& error);

}  // namespace filesystem
}  // namespace korvane::plugin::actions

template <>
struct korvane::abi::codec::ValueReader<korvane::plugin::actions::WriteFileContent> {
  static ReadResult<korvane::plugin::actions::WriteFileContent> read(const ValueDeserializer& d);
  // The shapes `read` accepts, read with one copy of the content; false for
  // anything else, which `read` then decides.
  static bool read_direct(CborCursor& c, korvane::plugin::actions::WriteFileContent& out);
};
