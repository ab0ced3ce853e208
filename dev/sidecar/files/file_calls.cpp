/*
 * Runs one guest file call as a sequence of awaited FileBackend primitives, so the same steps
 * serve a local directory and a root that waits for its host. serve_file_call owns the request and
 * hands it by reference to run, which refuses changes on a read-only backend, picks the steps for
 * the operation and fills the answer. Copying, recursive listing and removal of trees are built
 * here out of single-entry primitives. Failures travel as texts that begin with an errno name, and
 * serve_file_call lets the backend turn the last one into a rejection.
 */
#include "files/file_calls.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "files/vm_view.hpp"
#include "util/co_try.hpp"

namespace korvane::devsidecar {

using namespace protocol;
using Op = GuestFilesystemOperation;
using files::Task;

// The table is built once, on the first call, from the C library's own names; numbers without a
// name are left out. The key is the text up to the first space or colon, so "ENOENT no such file:
// /a" and "ENOENT: x" both give ENOENT.
int errno_named(std::string_view text) {
  static const std::map<std::string, int, std::less<>> names = [] {
    std::map<std::string, int, std::less<>> m;
    for (int e = 1; e < 134; ++e)
      if (const char* n = ::strerrorname_np(e)) m.emplace(n, e);
    return m;
  }();
  auto it = names.find(text.substr(0, text.find_first_of(" :")));
  return it == names.end() ? EIO : it->second;
}

std::string errno_text(int code, std::string_view path) {
  const char* name = ::strerrorname_np(code);
  std::string text = std::string(name ? name : "EIO") + " " + std::strerror(code) + ": ";
  // strerror begins with a capital while these texts do not: for EROFS the letter after the first
  // space turns "EROFS Read-only file system: " into "EROFS read-only file system: ".
  const auto first = text.find(' ') + 1;
  text[first] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[first])));
  return text += path;
}

// Adds a slash unless `dir` ends in one: "/" and "a" give "/a", "/a" and "b" give "/a/b". An empty
// name leaves the directory with its trailing slash, which copy uses as a prefix.
std::string child_of(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

RejectedResponse FileBackend::rejection(std::string text, const GuestFilesystemCallRequest&) const {
  auto word = text.substr(0, text.find(' '));
  // A first word counts as a code if it starts with E, is longer than one character and holds just
  // capitals and digits, as E2BIG does. Any other text is answered under EIO, with the message
  // kept whole.
  const bool errno_like = word.size() > 1 && word[0] == 'E' && std::all_of(word.begin(), word.end(), [](unsigned char c) {
                            return std::isupper(c) || std::isdigit(c);
                          });
  return {errno_like ? std::move(word) : std::string("EIO"), std::move(text)};
}

namespace {

// Lists the reading operations and takes the rest as changes, so an operation added later is
// refused on a read-only root until it is named here.
bool mutates(Op op) {
  switch (op) {
    case Op::ReadFile:
    case Op::Exists:
    case Op::Stat:
    case Op::Lstat:
    case Op::ReadDir:
    case Op::ReadDirRecursive:
    case Op::Realpath:
    case Op::ReadLink:
    case Op::Pread: return false;
    default: return true;
  }
}

FsResult<std::string> destination(const GuestFilesystemCallRequest& r) {
  if (!r.destination_path) return fs_fail("EINVAL missing destination path");
  return *r.destination_path;
}

// The request's content, taken from it: it needs it no more.
FileContent take_content(GuestFilesystemCallRequest& r) {
  // A request without content writes an empty file, and content without an encoding is taken as
  // UTF-8 text. The path stays in the request, since a rejection may still quote it.
  FileContent c{r.content ? std::move(*r.content) : std::string(), r.encoding.value_or(ContentEncoding::Utf8)};
  return c;
}

// The entries below `dir` in order, each directory followed by what it
// holds, down `depth_left` more levels (none: all of them).
Task<FsResult<void>> list_into(FileBackend& b, std::string dir, std::optional<std::uint32_t> depth_left, bool sizes,
                               std::vector<GuestDirEntry>& out) {
  KORVANE_CO_LET(listing, co_await b.list(dir));
  for (auto& item : listing) {
    GuestDirEntry entry{item.name, child_of(dir, item.name), item.is_directory, item.is_symbolic_link,
                        item.size.value_or(0)};
    // Asks for the size when the caller wants sizes and the listing brought none; for a symlink
    // this is the link's own size, as stat does not follow it here. A directory without a size
    // stays at 0.
    if (sizes && !item.size && !entry.is_directory) {
      KORVANE_CO_LET(st, co_await b.stat(entry.path, false));
      entry.size = st.size;
    }
    // With 0 levels left the entries are listed but not entered; with 1, each subdirectory is
    // opened once more. A mount point is listed as an entry, but the walk does not go into it.
    const bool descend = entry.is_directory && !item.mount_point && (!depth_left || *depth_left > 0);
    // Copied before `entry` is moved into `out`, because the recursion still needs the path.
    std::string sub = entry.path;
    out.push_back(std::move(entry));
    if (descend) {
      std::optional<std::uint32_t> next = depth_left ? std::optional(*depth_left - 1) : std::nullopt;
      KORVANE_CO_TRY(co_await list_into(b, std::move(sub), next, sizes, out));
    }
  }
  co_return FsResult<void>{};
}

// A directory and everything below it, deepest first.
Task<FsResult<void>> remove_tree(FileBackend& b, std::string path) {
  // Resolved first, so that a spelling such as "/a/.." is recognised as the root and the listed
  // paths lie below the real directory.
  KORVANE_CO_LET(real, co_await b.realpath(path));
  if (real == "/") co_return fs_fail("EBUSY cannot remove root directory");
  std::vector<GuestDirEntry> below;
  KORVANE_CO_TRY(co_await list_into(b, real, std::nullopt, false, below));
  // list_into puts a directory before its contents, so walking backwards empties it first: for /a
  // holding b with c inside, the list is /a/b, /a/b/c, and the order of removal is c, b, then /a
  // itself.
  for (auto it = below.rbegin(); it != below.rend(); ++it) KORVANE_CO_TRY(co_await b.remove(it->path, it->is_directory));
  co_return co_await b.remove(real, true);
}

// Copies by kind: a symlink is made anew with the same target rather than followed, a file is read
// whole and written with its mode, and a directory is made before its children are copied.
Task<FsResult<void>> copy_entry(FileBackend& b, std::string from, std::string to, bool recursive) {
  KORVANE_CO_LET(st, co_await b.stat(from, false));
  if (st.is_symbolic_link) {
    KORVANE_CO_LET(target, co_await b.read_link(from));
    co_return co_await b.symlink(std::move(target), std::move(to));
  }
  if (!st.is_directory) {
    KORVANE_CO_LET(content, co_await b.read_file(from));
    co_return co_await b.write_file(std::move(to), std::move(content), st.mode);
  }
  if (!recursive) co_return fs_fail("EISDIR is a directory: " + from);
  KORVANE_CO_TRY(co_await b.make_dir(to, st.mode, false));
  std::vector<GuestDirEntry> children;
  // Depth 0 gives the direct children alone; the recursive copy_entry calls below handle the
  // deeper levels, so a deeper listing here would copy entries twice.
  KORVANE_CO_TRY(co_await list_into(b, from, 0, false, children));
  for (auto& child : children) {
    std::string target = child_of(to, child.name);
    KORVANE_CO_TRY(co_await copy_entry(b, std::move(child.path), std::move(target), true));
  }
  co_return FsResult<void>{};
}

Task<FsResult<void>> copy(FileBackend& b, std::string from, std::string to, bool recursive) {
  // Lexically, where the destination does not exist yet.
  KORVANE_CO_LET(real_from, co_await b.realpath(from));
  auto found = co_await b.realpath(to);
  const std::string real_to = found ? std::move(*found) : normal_path(to);
  // The trailing slash from child_of makes this a test of whole components: copying /a to /a/b is
  // refused, to /ab is not. Without the test a directory could go on copying its own new copy.
  if (real_to == real_from || real_to.starts_with(child_of(real_from, "")))
    co_return fs_fail("EINVAL cannot copy a path into itself");
  // The paths as asked for are passed on, not the resolved ones, so a source that is itself a
  // symlink is copied as a link.
  co_return co_await copy_entry(b, normal_path(from), normal_path(to), recursive);
}

Task<FsResult<GuestFilesystemResultResponse>> run(FileBackend& b, GuestFilesystemCallRequest& r) {
  GuestFilesystemResultResponse out;
  out.operation = r.operation;
  out.path = r.path;
  // Checked before the first primitive runs, so a refused call leaves nothing half done.
  if (b.read_only() && mutates(r.operation)) co_return fs_fail("EROFS read-only file system: " + r.path);
  switch (r.operation) {
    case Op::ReadFile:
    case Op::Pread: {
      // Tasks are lazy: the chosen primitive does no work until it is awaited below. A missing
      // offset or length counts as 0.
      auto read = r.operation == Op::ReadFile ? b.read_file(r.path) : b.pread(r.path, r.offset.value_or(0), r.len.value_or(0));
      KORVANE_CO_LET(content, co_await std::move(read));
      out.content = std::move(content.text);
      out.encoding = content.encoding;
      co_return out;
    }
    case Op::WriteFile: KORVANE_CO_TRY(co_await b.write_file(r.path, take_content(r), r.mode)); co_return out;
    case Op::Pwrite: KORVANE_CO_TRY(co_await b.pwrite(r.path, take_content(r), r.offset.value_or(0))); co_return out;
    case Op::Truncate: KORVANE_CO_TRY(co_await b.truncate(r.path, r.len.value_or(0))); co_return out;
    case Op::CreateDir:
    case Op::Mkdir: KORVANE_CO_TRY(co_await b.make_dir(r.path, r.mode, r.recursive)); co_return out;
    case Op::Exists: {
      KORVANE_CO_LET(exists, co_await b.exists(r.path));
      out.exists = exists;
      co_return out;
    }
    case Op::Stat:
    case Op::Lstat: {
      KORVANE_CO_LET(st, co_await b.stat(r.path, r.operation == Op::Stat));
      out.stat = st;
      co_return out;
    }
    case Op::ReadDir:
    case Op::ReadDirRecursive: {
      std::vector<GuestDirEntry> entries;
      // A plain listing is the recursive one at depth 0. For the recursive operation a missing
      // max_depth means the whole tree.
      std::optional<std::uint32_t> depth = r.operation == Op::ReadDir ? std::optional<std::uint32_t>(0) : r.max_depth;
      KORVANE_CO_TRY(co_await list_into(b, r.path, depth, true, entries));
      out.entries = std::move(entries);
      co_return out;
    }
    case Op::RemoveFile: KORVANE_CO_TRY(co_await b.remove(r.path, false)); co_return out;
    case Op::RemoveDir:
    case Op::Remove: {
      bool dir = r.operation == Op::RemoveDir;
      if (!dir) {
        // Looks at the entry without following it, so a symlink to a directory is removed as a
        // link and the directory behind it stays.
        KORVANE_CO_LET(st, co_await b.stat(r.path, false));
        dir = st.is_directory;
      }
      if (dir && r.recursive) {
        KORVANE_CO_TRY(co_await remove_tree(b, r.path));
      } else {
        KORVANE_CO_TRY(co_await b.remove(r.path, dir));
      }
      co_return out;
    }
    case Op::Copy: {
      KORVANE_CO_LET(to, destination(r));
      KORVANE_CO_TRY(co_await copy(b, r.path, std::move(to), r.recursive));
      co_return out;
    }
    case Op::Move:
    case Op::Rename:
    case Op::Link: {
      KORVANE_CO_LET(to, destination(r));
      auto change = r.operation == Op::Link ? b.link(r.path, std::move(to)) : b.rename(r.path, std::move(to));
      KORVANE_CO_TRY(co_await std::move(change));
      co_return out;
    }
    case Op::Realpath:
    case Op::ReadLink: {
      auto find = r.operation == Op::Realpath ? b.realpath(r.path) : b.read_link(r.path);
      KORVANE_CO_LET(target, co_await std::move(find));
      out.target = std::move(target);
      co_return out;
    }
    case Op::Symlink: {
      if (!r.target) co_return fs_fail("EINVAL missing symlink target");
      KORVANE_CO_TRY(co_await b.symlink(*r.target, r.path));
      co_return out;
    }
    case Op::Chmod: {
      if (!r.mode) co_return fs_fail("EINVAL missing mode");
      // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
      // becomes 0644.
      KORVANE_CO_TRY(co_await b.chmod(r.path, *r.mode & 07777u));
      co_return out;
    }
    case Op::Chown: KORVANE_CO_TRY(co_await b.chown(r.path, r.uid, r.gid)); co_return out;
    case Op::Utimes: KORVANE_CO_TRY(co_await b.utimes(r.path, r.atime_ms, r.mtime_ms)); co_return out;
  }
  // Reached when the operation's value matches no case above.
  co_return fs_fail("ENOSYS unknown guest file operation");
}

}  // namespace

Task<ResponsePayload> serve_file_call(FileBackend& files, GuestFilesystemCallRequest request) {
  // `run` takes the request by reference; it lives in this coroutine's frame and so outlasts each
  // wait inside. `files` is a reference too, and the caller has to keep it alive until the task
  // ends.
  auto result = co_await run(files, request);
  if (result) co_return std::move(*result);
  co_return files.rejection(std::move(result.error()), request);
}

}  // namespace korvane::devsidecar
