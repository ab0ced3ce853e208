/*
 * Implements the actor's VM interface on a client object that each KorvaneVm owns by value. Most
 * operations await the matching client call and pass its outcome through lift, which turns the
 * client's Failure into util::Error. The batch, move and listing operations check their paths here
 * and combine several lower-level client calls. The two batch operations put failures into the
 * entry of the path concerned, while the others end at the first error.
 */
#include "actor-plugin/vm/korvane_vm.hpp"

#include <utility>

// GCC 12 pairs the delete of an inlined Asio coroutine frame with the wrong
// allocation (a false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvane::plugin::vm {

namespace {

using client::error_of;
using client::Failure;
using client::Korvane;
using FsOp = protocol::GuestFilesystemOperation;

// Changes only the error type. The void case needs its own branch because such a result holds no
// value to move out.
template <class T>
VmResult<T> lift(std::expected<T, Failure> r) {
  if (!r) return std::unexpected(error_of(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Brings a path check to the same error type as the client calls, so the batch loops can keep
// either outcome in one variable and word both through batch_error_message.
std::expected<void, Failure> lift_check(std::expected<void, client::ClientError> check) {
  if (!check) return std::unexpected(Failure(std::move(check.error())));
  return {};
}

}  // namespace

VmOp<protocol::GuestFilesystemResultResponse> KorvaneVm::guest_fs_call(protocol::GuestFilesystemCallRequest req) {
  co_return lift(co_await client_.guest_fs_call(std::move(req)));
}

VmOp<bool> KorvaneVm::kernel_exists(std::string path) { co_return lift(co_await client_.kernel_exists(std::move(path))); }

VmOp<std::vector<std::string>> KorvaneVm::kernel_readdir(std::string path) {
  co_return lift(co_await client_.kernel_readdir(std::move(path)));
}

VmOp<Bytes> KorvaneVm::read_file(std::string path) { co_return lift(co_await client_.read_file(std::move(path))); }

VmOp<std::string> KorvaneVm::read_file_base64(std::string path) {
  co_return lift(co_await client_.read_file_base64(std::move(path)));
}

VmOp<void> KorvaneVm::write_file(std::string path, Bytes content) {
  client::FileContent bytes = std::move(content);
  co_return lift(co_await client_.write_file(std::move(path), std::move(bytes)));
}

VmOp<std::vector<BatchReadResult>> KorvaneVm::read_files(std::vector<std::string> paths) {
  std::vector<BatchReadResult> out;
  out.reserve(paths.size());
  // Paths are read one after another, and each yields one entry at the same position. With "/a"
  // and "b", the second gets an error for not being absolute and "/a" is still read; the batch as
  // a whole succeeds.
  for (auto& path : paths) {
    std::expected<Bytes, Failure> read = Bytes{};
    if (auto check = lift_check(Korvane::assert_safe_absolute_path(path)); !check)
      read = std::unexpected(std::move(check.error()));
    else
      read = co_await client_.kernel_read_file(path);
    // The path is moved only now, since the check and the read above both needed it.
    if (read) out.push_back({std::move(path), std::move(*read), std::nullopt});
    else out.push_back({std::move(path), std::nullopt, client::batch_error_message(read.error())});
  }
  co_return out;
}

VmOp<std::vector<BatchWriteResult>> KorvaneVm::write_files(std::vector<BatchWriteEntry> entries) {
  std::vector<BatchWriteResult> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    auto step = lift_check(Korvane::assert_writable_absolute_path(e.path));
    const auto slash = e.path.rfind('/');
    // Creates the parent directory first. For "/a/b/c.txt" the last slash is at 4, so "/a/b" is
    // made; for "/c.txt" it is at 0 and the parent is the root, which needs no creating. A failed
    // check skips this step, and a failure in either skips the write, so the entry reports the
    // first error met.
    if (step && slash != std::string::npos && slash != 0) step = co_await client_.mkdirp(e.path.substr(0, slash));
    if (step) {
      client::FileContent content = std::move(e.content);
      step = co_await client_.kernel_write_file(e.path, std::move(content));
    }
    if (step) out.push_back({std::move(e.path), true, std::nullopt});
    else out.push_back({std::move(e.path), false, client::batch_error_message(step.error())});
  }
  co_return out;
}

VmOp<void> KorvaneVm::mkdirp(std::string path) { co_return lift(co_await client_.mkdirp(std::move(path))); }

VmOp<void> KorvaneVm::move_path(std::string from, std::string to) {
  // A move also removes the source, so both ends must be writable, and both are checked before any
  // request is sent.
  for (const auto* p : {&from, &to})
    if (auto check = Korvane::assert_writable_absolute_path(*p); !check)
      co_return std::unexpected(error_of(check.error()));
  auto req = Korvane::fs_request(FsOp::Move, from);
  req.destination_path = std::move(to);
  auto moved = co_await client_.guest_fs_call(std::move(req));
  if (!moved) co_return std::unexpected(error_of(moved.error()));
  co_return VmResult<void>{};
}

VmOp<std::vector<VirtualDirEntry>> KorvaneVm::acp_read_dir_with_types(std::string path) {
  if (auto check = Korvane::assert_safe_absolute_path(path); !check)
    co_return std::unexpected(error_of(check.error()));
  // Lists the names, then asks for the type of each with a request of its own, so a directory of
  // 100 entries costs 101 calls. One failed lstat fails the whole listing; no partial result is
  // returned.
  auto names = co_await client_.kernel_readdir(path);
  if (!names) co_return std::unexpected(error_of(names.error()));
  std::vector<VirtualDirEntry> out;
  out.reserve(names->size());
  for (auto& name : *names) {
    if (name == "." || name == "..") continue;
    // Lstat describes a link itself, not its target, which is what lets the symbolic link flag be
    // reported.
    auto stat = co_await client_.guest_fs_call(Korvane::fs_request(FsOp::Lstat, Korvane::join_child(path, name)));
    if (!stat) co_return std::unexpected(error_of(stat.error()));
    if (!stat->stat) co_return std::unexpected(util::Error("lstat response missing stat payload"));
    out.push_back({std::move(name), stat->stat->is_directory, stat->stat->is_symbolic_link});
  }
  co_return out;
}

VmOp<std::vector<DirEntry>> KorvaneVm::readdir_recursive(std::string path) {
  if (auto check = Korvane::assert_safe_absolute_path(path); !check)
    co_return std::unexpected(error_of(check.error()));
  auto listed = co_await client_.guest_fs_call(Korvane::fs_request(FsOp::ReadDirRecursive, path));
  if (!listed) co_return std::unexpected(error_of(listed.error()));
  std::vector<DirEntry> out;
  // A response without an entry list counts as an empty directory, not as an error.
  if (!listed->entries) co_return out;
  out.reserve(listed->entries->size());
  for (auto& e : *listed->entries) {
    // The link flag is tested first, so an entry with both flags set is reported as a symlink.
    // Whatever is neither a link nor a directory is reported as a file.
    const auto type = e.is_symbolic_link ? DirEntryType::symlink
                      : e.is_directory   ? DirEntryType::directory
                                         : DirEntryType::file;
    out.push_back({std::move(e.path), type, e.size});
  }
  co_return out;
}

VmOp<client::HttpResponse> KorvaneVm::fetch(std::uint16_t port, client::HttpRequest request) {
  co_return lift(co_await client_.fetch(port, std::move(request)));
}

VmOp<std::map<std::string, std::vector<std::string>>> KorvaneVm::provided_commands() {
  co_return lift(co_await client_.provided_commands());
}

VmOp<void> KorvaneVm::shutdown() {
  auto done = co_await client_.shutdown();
  if (!done) co_return std::unexpected(error_of(done.error()));
  co_return VmResult<void>{};
}

// Either half having finished is enough, as a request needs both the writer to send it and the
// reader to receive its answer. The worker asks before and after a job and shuts the VM down on
// true.
bool KorvaneVm::connection_lost() const {
  const auto& transport = *client_.inner()->transport;
  return transport.reader_finished() || transport.writer_finished();
}

VmOp<VmHandle> KorvaneLauncher::create(client::KorvaneConfig config, rt::CancellationToken cancel) {
  // The token goes into the client's own creation, so cancelling acts there. A KorvaneVm is made
  // only from a client that was fully created, and it takes over ownership of that client.
  auto created = co_await client::Korvane::create(std::move(config), std::move(cancel));
  if (!created) co_return std::unexpected(error_of(created.error()));
  co_return std::make_shared<KorvaneVm>(std::move(*created));
}

}  // namespace korvane::plugin::vm
