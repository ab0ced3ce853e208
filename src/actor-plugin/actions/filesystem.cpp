#include "actor-plugin/actions/filesystem.hpp"

#include <utility>

#include "actor-plugin/logger.hpp"
#include "util/co_try.hpp"
#include "client/korvane.hpp"
#include "util/base64.hpp"

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::abi::codec {

ReadResult<plugin::actions::WriteFileContent> ValueReader<plugin::actions::WriteFileContent>::read(
    const ValueDeserializer& d) {
  using plugin::actions::WriteFileContent;
  auto any = d.read_any();
  if (!any) return std::unexpected(std::move(any.error()));
  const CborValue& v = any->get();
  if (const auto* text = v.as_text()) return WriteFileContent{{text->begin(), text->end()}};
  if (const auto* bytes = v.as_bytes()) return WriteFileContent{bytes->data};
  if (const auto* a = v.as_array(); a && a->size() == 2) {
    const auto* tag = (*a)[0].as_text();
    const auto* b64 = (*a)[1].as_text();
    if (tag && b64 && *tag == "$Uint8Array")
      if (auto decoded = util::base64_decode(*b64)) return WriteFileContent{std::move(*decoded)};
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum WriteFileContent"));
}

bool ValueReader<plugin::actions::WriteFileContent>::read_direct(CborCursor& c,
                                                                 plugin::actions::WriteFileContent& out) {
  const auto major = c.peek_major();
  if (major == 2u) {
    const auto b = c.bytes();
    if (!b) return false;
    out.bytes.assign(b->begin(), b->end());
    return true;
  }
  if (major == 3u) {
    const auto t = c.text();
    if (!t) return false;
    out.bytes.assign(t->begin(), t->end());
    return true;
  }
  if (c.head(4) != 2u || c.text() != "$Uint8Array") return false;
  const auto b64 = c.text();
  if (!b64) return false;
  auto decoded = util::base64_decode(*b64);
  if (!decoded) return false;
  out.bytes = std::move(*decoded);
  return true;
}

}  // namespace korvane::abi::codec

namespace korvane::plugin::actions {

namespace {

constexpr std::string_view log_target_fs = "korvane_actor_plugin::actions::filesystem";
using FsOp = protocol::GuestFilesystemOperation;

#define KORVANE_CHECK_PATH(check)                                   \
  if (auto korvane_check_ = (check); !korvane_check_)               \
  co_return std::unexpected(client::error_of(korvane_check_.error()))

}  // namespace

VirtualStat VirtualStat::from(const protocol::GuestFilesystemStat& s) {
  return {s.mode,
          s.size,
          s.blocks,
          s.dev,
          s.rdev,
          s.is_directory,
          s.is_symbolic_link,
          static_cast<double>(s.atime_ms),
          static_cast<double>(s.mtime_ms),
          static_cast<double>(s.ctime_ms),
          static_cast<double>(s.birthtime_ms),
          s.ino,
          s.nlink,
          s.uid,
          s.gid};
}

namespace filesystem {

Op<VirtualStat> stat(vm::ActorVm& vm, std::string path) {
  KORVANE_CHECK_PATH(client::Korvane::assert_safe_absolute_path(path));
  KORVANE_CO_LET(reply, co_await vm.guest_fs_call(client::Korvane::fs_request(FsOp::Stat, std::move(path))));
  if (!reply.stat) co_return std::unexpected(util::Error("stat response missing stat payload"));
  co_return VirtualStat::from(*reply.stat);
}

Op<bool> exists(vm::ActorVm& vm, std::string path) {
  KORVANE_CHECK_PATH(client::Korvane::assert_safe_absolute_path(path));
  co_return co_await vm.kernel_exists(std::move(path));
}

Op<abi::codec::Base64Bytes> read_file(vm::ActorVm& vm, std::string path) {
  auto r = co_await vm.read_file_base64(path);
  if (!r) {
    log_line(spdlog::level::err, log_target_fs, "read_file failed", {{"error", r.error().chain_text()}, {"path", path}});
    co_return std::unexpected(std::move(r.error()));
  }
  co_return abi::codec::Base64Bytes{std::move(*r)};
}

Op<std::vector<BatchReadResultDto>> read_files(vm::ActorVm& vm, std::vector<std::string> paths) {
  KORVANE_CO_LET(results, co_await vm.read_files(std::move(paths)));
  std::vector<BatchReadResultDto> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back({std::move(r.path), std::move(r.content), std::move(r.error)});
  co_return out;
}

Op<void> write_file(vm::ActorVm& vm, std::string path, WriteFileContent content) {
  auto r = co_await vm.write_file(path, std::move(content.bytes));
  if (!r)
    log_line(spdlog::level::err, log_target_fs, "write_file failed", {{"error", r.error().chain_text()}, {"path", path}});
  co_return r;
}

Op<std::vector<BatchWriteResultDto>> write_files(vm::ActorVm& vm, std::vector<WriteFilesEntryArg> entries) {
  std::vector<vm::BatchWriteEntry> batch;
  batch.reserve(entries.size());
  for (auto& e : entries) batch.push_back({std::move(e.path), std::move(e.content.bytes)});
  KORVANE_CO_LET(results, co_await vm.write_files(std::move(batch)));
  std::vector<BatchWriteResultDto> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back({std::move(r.path), r.success, std::move(r.error)});
  co_return out;
}

Op<void> delete_file(vm::ActorVm& vm, std::string path, std::optional<DeleteFileOptions> options) {
  KORVANE_CHECK_PATH(client::Korvane::assert_writable_absolute_path(path));
  auto req = client::Korvane::fs_request(FsOp::Remove, std::move(path));
  req.recursive = options && options->recursive;
  KORVANE_CO_TRY(co_await vm.guest_fs_call(std::move(req)));
  co_return vm::VmResult<void>{};
}

Op<void> mkdir(vm::ActorVm& vm, std::string path) { co_return co_await vm.mkdirp(std::move(path)); }

Op<void> move_path(vm::ActorVm& vm, std::string from, std::string to) {
  co_return co_await vm.move_path(std::move(from), std::move(to));
}

Op<std::vector<std::string>> readdir(vm::ActorVm& vm, std::string path) {
  KORVANE_CHECK_PATH(client::Korvane::assert_safe_absolute_path(path));
  co_return co_await vm.kernel_readdir(std::move(path));
}

Op<std::optional<std::vector<ReaddirEntryDto>>> readdir_entries(vm::ActorVm& vm, std::string path) {
  auto listed = co_await vm.acp_read_dir_with_types(std::move(path));
  if (!listed) {
    if (is_not_a_listable_dir(listed.error())) co_return std::nullopt;
    co_return std::unexpected(std::move(listed.error()));
  }
  std::vector<ReaddirEntryDto> out;
  out.reserve(listed->size());
  for (auto& e : *listed) out.push_back({std::move(e.name), e.is_directory, e.is_symbolic_link});
  co_return out;
}

Op<std::vector<vm::DirEntry>> readdir_recursive(vm::ActorVm& vm, std::string path) {
  co_return co_await vm.readdir_recursive(std::move(path));
}

bool is_not_a_listable_dir(const util::Error& error) {
  for (const auto& text : error.chain())
    if (text.find("ENOENT") != std::string::npos || text.find("ENOTDIR") != std::string::npos) return true;
  return false;
}

}  // namespace filesystem
}  // namespace korvane::plugin::actions
