/*
 * Merges three sources into one guest file tree: the guest's own store, directories of this
 * machine, and entries known only to the view. Path arguments go through locate() first, which
 * yields a Place, and the operation then branches on its kind. Reads go to the matching backend,
 * with host errors reworded to the guest path, while changes are let through for Store places
 * alone. Image directories may be missing from the store, so make_room() and settle() create them
 * just before an operation needs them. Backends kept in hosts_ are opened on first use and shared
 * by later calls.
 */
#include "files/view_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "util/co_try.hpp"

// GCC 12 sees a moved std::expected of a listing as uninitialised (a false
// alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace korvane::devsidecar {

using Kind = ViewFiles::Place::Kind;

namespace {

// The parent of a path directly under the root is the root: "/a/b" gives "/a", while "/a", "/" and
// a name without a slash all give "/".
std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash));
}

// Errors travel as text with the errno named in it. failed_with() and as_guest() read the errno
// back out with errno_named(), so a failure tested later must keep that form.
std::unexpected<std::string> failed(int code, std::string_view path) { return fs_fail(errno_text(code, path)); }

// The success test comes first because error() may not be called on a result that holds a value.
bool failed_with(const auto& result, int code) { return !result && errno_named(result.error()) == code; }

bool is_dir(const ShownEntry& e) { return S_ISDIR(e.mode); }

// Builds a stat from the view alone, for entries no backend holds. The size is the length of the
// link target, hence 0 for anything that is not a link, and a directory gets the customary link
// count of 2.
FileBackend::Stat stat_of(const ShownEntry& e) {
  FileBackend::Stat s{};
  s.mode = e.mode;
  s.size = e.target.size();
  s.is_directory = is_dir(e);
  s.is_symbolic_link = S_ISLNK(e.mode);
  s.nlink = s.is_directory ? 2 : 1;
  return s;
}

// A failure of this machine's files, told with the guest's path.
template <class T>
FsResult<T> as_guest(FsResult<T> r, std::string_view guest) {
  // Success passes through untouched. A failure keeps its errno but is rebuilt, since the backend
  // was given a path relative to the host directory, which means nothing to the guest.
  if (r) return r;
  return failed(errno_named(r.error()), guest);
}

// A change where the sandbox supplies the files: a mount point itself is
// busy, what lies below it is read-only.
std::unexpected<std::string> refused(const ViewFiles::Place& at) { return failed(at.entry ? EBUSY : EROFS, at.guest); }

// A read at `at`, from this machine or the store; where the view has an
// entry that holds nothing to read (a directory, a mount point), `on_shown`.
template <class T>
files::Task<FsResult<T>> read_at(FileBackend& store, const ViewFiles::Place& at, int on_shown,
                                 std::function<files::Task<FsResult<T>>(FileBackend&, std::string)> step) {
  // `at` is a reference held across suspension, so the caller must keep its Place alive until this
  // task ends; the methods here do so by awaiting it at once with a local. `step` is taken by
  // value, which keeps its captures alive in the coroutine frame.
  if (at.kind == Kind::Host) {
    auto read = co_await step(*at.host, at.path);
    co_return as_guest(std::move(read), at.guest);
  }
  if (at.kind == Kind::Shown) co_return failed(at.entry ? on_shown : ENOENT, at.guest);
  auto read = co_await step(store, at.path);
  // The store is asked first, and only its ENOENT is replaced: the guest sees this directory, so
  // "no such file" would contradict a listing of its parent.
  if (at.entry && failed_with(read, ENOENT)) co_return failed(on_shown, at.guest);
  co_return read;
}

}  // namespace

// Turns a guest path into the place that serves it. With `follow_last` false the last component is
// left alone if it is a link, as calls that act on the name itself need (remove, rename, link,
// symlink, read_link).
ViewFiles::Place ViewFiles::locate(const std::string& path, bool follow_last) {
  std::string p = view_.through_links(normal_path(path));
  // Only the view's own links are followed here; those in the store or on the host are left to
  // their backend. Eight hops bound the walk, so two links naming each other cannot loop forever.
  for (int hops = 0; follow_last && hops < 8; ++hops) {
    const ShownEntry* link = view_.find(p);
    if (!link || link->target.empty()) break;
    // A relative target starts at the link's directory: a link "/a/b" to "c" becomes "/a/c". An
    // absolute target replaces the whole path.
    const std::string base = link->target.starts_with('/') ? std::string() : parent_of(p) + "/";
    p = view_.through_links(normal_path(base + link->target));
  }
  Place at;
  at.guest = p;
  at.path = p;
  at.entry = view_.find(p);
  const ShownEntry* mount = view_.mount_of(p);
  if (!mount) return at;
  // Shown is set before the host is tried, so both early returns below leave a place that has no
  // backend and must not be read through `host`.
  at.kind = Kind::Shown;
  if (mount->host.empty()) return at;
  // A file bound in place is served from its directory.
  std::string dir = mount->host, below = p.substr(mount->path.size());
  // Backends open directories, so a bound file is split into its directory and name. For
  // "/srv/x.txt" bound at "/data/x.txt", `below` goes from "" to "/x.txt" and `dir` becomes
  // "/srv".
  if (!is_dir(*mount)) {
    const auto slash = dir.rfind('/');
    below = dir.substr(slash) + below;
    dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
  }
  auto host = hosts_.find(dir);
  // The Place keeps a raw pointer obtained from this map element. Map nodes do not move when
  // others are inserted, and nothing here erases one, so concurrent calls can go on using theirs.
  if (host == hosts_.end()) host = hosts_.emplace(dir, HostFiles(dir)).first;
  at.host = host->second.files();
  if (!at.host) return at;  // not on this machine: the sandbox binds nothing there
  at.kind = Kind::Host;
  at.path = below.empty() ? "/" : below;
  at.top = mount->path;
  return at;
}

// Directories are made one level at a time without `parents`, so the view must list outer ones
// before inner ones. EEXIST is the normal case once a directory has been stored; any other failure
// stops the walk and leaves those already made.
files::Task<FsResult<void>> ViewFiles::make_room(std::string path) {
  for (const ShownEntry* dir : view_.implicit_above(path)) {
    auto made = co_await store_.make_dir(dir->path, dir->mode, false);
    if (!made && !failed_with(made, EEXIST)) co_return made;
  }
  co_return FsResult<void>{};
}

files::Task<FsResult<void>> ViewFiles::settle(const Place& at) {
  if (!at.entry) co_return FsResult<void>{};
  KORVANE_CO_LET(stored, co_await store_.exists(at.path));
  if (stored) co_return FsResult<void>{};
  KORVANE_CO_TRY(co_await make_room(at.guest));
  auto made = co_await store_.make_dir(at.path, at.entry->mode, false);
  // The await between the check and this call may let another call store the directory first, so
  // EEXIST counts as success.
  if (failed_with(made, EEXIST)) co_return FsResult<void>{};
  co_return made;
}

auto ViewFiles::read_file(std::string path) -> Step<FileContent> {
  const Place at = locate(path, true);
  co_return co_await read_at<FileContent>(store_, at, EISDIR,
                                          [](FileBackend& b, std::string p) { return b.read_file(std::move(p)); });
}

auto ViewFiles::pread(std::string path, std::uint64_t offset, std::uint64_t len) -> Step<FileContent> {
  const Place at = locate(path, true);
  co_return co_await read_at<FileContent>(
      store_, at, EISDIR, [offset, len](FileBackend& b, std::string p) { return b.pread(std::move(p), offset, len); });
}

auto ViewFiles::write_file(std::string path, FileContent content, std::optional<std::uint32_t> mode) -> Step<void> {
  const Place at = locate(path, true);
  if (at.kind != Kind::Store) co_return failed(EROFS, at.guest);
  // An entry at a Store place is an image directory, stored or not, so it is refused before
  // anything is created.
  if (at.entry) co_return failed(EISDIR, at.guest);
  KORVANE_CO_TRY(co_await make_room(at.guest));
  co_return co_await store_.write_file(at.path, std::move(content), mode);
}

auto ViewFiles::pwrite(std::string path, FileContent content, std::uint64_t offset) -> Step<void> {
  const Place at = locate(path, true);
  if (at.kind != Kind::Store) co_return failed(EROFS, at.guest);
  co_return co_await store_.pwrite(at.path, std::move(content), offset);
}

auto ViewFiles::truncate(std::string path, std::uint64_t len) -> Step<void> {
  const Place at = locate(path, true);
  if (at.kind != Kind::Store) co_return failed(EROFS, at.guest);
  co_return co_await store_.truncate(at.path, len);
}

auto ViewFiles::make_dir(std::string path, std::optional<std::uint32_t> mode, bool parents) -> Step<void> {
  const Place at = locate(path, false);
  // Only a name the view does not know is made in the store. Missing image directories above it
  // come first, so that even a call without `parents` finds its parent there.
  if (at.kind == Kind::Store && !at.entry) {
    KORVANE_CO_TRY(co_await make_room(at.guest));
    co_return co_await store_.make_dir(at.path, mode, parents);
  }
  // Something the view has, or a place the sandbox supplies.
  auto there = co_await stat(path, true);
  if (!there) co_return failed(EROFS, at.guest);
  // Making "/workspace" with `parents` succeeds here even when the store lacks it, because stat()
  // answers from the view; nothing is stored by that.
  if (parents && there->is_directory) co_return FsResult<void>{};
  co_return failed(EEXIST, at.guest);
}

auto ViewFiles::exists(std::string path) -> Step<bool> {
  const Place at = locate(path, true);
  if (at.kind == Kind::Host) co_return co_await at.host->exists(at.path);
  // An entry is enough to exist, so the store is not asked about image directories.
  if (at.entry || at.kind == Kind::Shown) co_return at.entry != nullptr;
  co_return co_await store_.exists(at.path);
}

auto ViewFiles::stat(std::string path, bool follow) -> Step<Stat> {
  const Place at = locate(path, follow);
  if (at.kind == Kind::Host) {
    auto st = co_await at.host->stat(at.path, follow);
    co_return as_guest(std::move(st), at.guest);
  }
  if (at.kind == Kind::Shown) {
    if (!at.entry) co_return failed(ENOENT, at.guest);
    co_return stat_of(*at.entry);
  }
  auto st = co_await store_.stat(at.path, follow);
  // A stored directory wins over the view's entry, so a mode changed by chmod() is what the guest
  // sees; the entry answers only until the directory is stored.
  if (at.entry && failed_with(st, ENOENT)) co_return stat_of(*at.entry);
  co_return st;
}

auto ViewFiles::list(std::string dir) -> Step<std::vector<ListedEntry>> {
  const Place at = locate(dir, true);
  std::vector<ListedEntry> out;
  if (at.kind == Kind::Host) {
    auto listed = co_await at.host->list(at.path);
    if (!listed) co_return as_guest(std::move(listed), at.guest);
    out = std::move(*listed);
  } else if (at.kind == Kind::Shown) {
    if (!at.entry) co_return failed(ENOENT, at.guest);
    if (!is_dir(*at.entry)) co_return failed(ENOTDIR, at.guest);
  } else {
    auto listed = co_await store_.list(at.path);
    // An image directory not stored yet lists as empty rather than failing, and the view's
    // children are still added below.
    if (listed) out = std::move(*listed);
    else if (!at.entry || !failed_with(listed, ENOENT)) co_return listed;
  }
  // The view's entries beside them; a mount point hides what the store has in its place.
  for (const ShownEntry* e : view_.children(at.guest)) {
    // The name is what follows the last slash. A regular file's size is left unset because the
    // view does not know it.
    ListedEntry shown{e->path.substr(e->path.rfind('/') + 1), is_dir(*e), S_ISLNK(e->mode),
                      S_ISREG(e->mode) ? std::nullopt : std::optional<std::uint64_t>(e->target.size()),
                      e->kind == ShownEntry::Kind::Mount};
    // On a clash of names, a mount point replaces the backend's entry, while any other view entry
    // gives way to it, so a name appears once.
    auto same = std::find_if(out.begin(), out.end(), [&](const ListedEntry& l) { return l.name == shown.name; });
    if (same == out.end()) out.push_back(std::move(shown));
    else if (shown.mount_point) *same = std::move(shown);
  }
  std::sort(out.begin(), out.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  co_return out;
}

auto ViewFiles::remove(std::string path, bool directory) -> Step<void> {
  const Place at = locate(path, false);
  if (at.kind != Kind::Store) co_return refused(at);
  auto removed = co_await store_.remove(at.path, directory);
  // An image directory the store does not hold: nothing to remove, and it stays.
  if (at.entry && failed_with(removed, ENOENT)) co_return failed(EBUSY, at.guest);
  co_return removed;
}

auto ViewFiles::rename(std::string from, std::string to) -> Step<void> {
  const Place a = locate(from, false), b = locate(to, false);
  // Both ends are checked before anything is stored or moved, so a refused rename changes nothing.
  // An image directory may be moved or replaced only once the store holds it.
  for (const Place* at : {&a, &b}) {
    if (at->kind != Kind::Store) co_return refused(*at);
    if (!at->entry) continue;
    KORVANE_CO_LET(stored, co_await store_.exists(at->path));
    if (!stored) co_return failed(EBUSY, at->guest);
  }
  KORVANE_CO_TRY(co_await make_room(b.guest));
  co_return co_await store_.rename(a.path, b.path);
}

auto ViewFiles::link(std::string from, std::string to) -> Step<void> {
  const Place a = locate(from, false), b = locate(to, false);
  if (b.kind != Kind::Store) co_return failed(EROFS, b.guest);
  // A hard link cannot span file systems, so a source outside the store gives EXDEV. The
  // destination is tested first, and a read-only one gives EROFS whatever the source is.
  if (a.kind != Kind::Store) co_return failed(EXDEV, a.guest);
  if (b.entry) co_return failed(EEXIST, b.guest);
  KORVANE_CO_TRY(co_await make_room(b.guest));
  co_return co_await store_.link(a.path, b.path);
}

auto ViewFiles::symlink(std::string target, std::string path) -> Step<void> {
  const Place at = locate(path, false);
  // The entry is tested before the kind, so a mount point's own path gives EEXIST and only a free
  // name below it gives EROFS.
  if (at.entry) co_return failed(EEXIST, at.guest);
  if (at.kind != Kind::Store) co_return failed(EROFS, at.guest);
  KORVANE_CO_TRY(co_await make_room(at.guest));
  co_return co_await store_.symlink(std::move(target), at.path);
}

auto ViewFiles::read_link(std::string path) -> Step<std::string> {
  const Place at = locate(path, false);
  // The view's links exist in no backend that could be asked, so their target is returned from the
  // entry, unresolved.
  if (at.entry && !at.entry->target.empty()) co_return at.entry->target;
  co_return co_await read_at<std::string>(store_, at, EINVAL,
                                          [](FileBackend& b, std::string p) { return b.read_link(std::move(p)); });
}

auto ViewFiles::realpath(std::string path) -> Step<std::string> {
  const Place at = locate(path, true);
  if (at.kind == Kind::Host) {
    auto found = co_await at.host->realpath(at.path);
    KORVANE_CO_LET(real, as_guest(std::move(found), at.guest));
    // Below a directory bound in place, the host's path maps back; a file bound in place is its mount.
    const ShownEntry* mount = view_.find(at.top);
    if (!mount || !is_dir(*mount)) co_return at.top;
    // The host answers relative to its own root: under a mount at "/usr", a result of "/lib/x"
    // becomes "/usr/lib/x", and "/" is the mount itself.
    co_return real == "/" ? at.top : normal_path(at.top + real);
  }
  if (at.kind == Kind::Shown) {
    if (!at.entry) co_return failed(ENOENT, at.guest);
    co_return at.guest;
  }
  co_return co_await store_.realpath(at.path);
}

// Settling comes before the attribute call because the store cannot change a directory it does not
// hold. The directory therefore stays stored even if the change that follows fails.
files::Task<FsResult<ViewFiles::Place>> ViewFiles::changeable(std::string path) {
  Place at = locate(path, true);
  if (at.kind != Kind::Store) co_return failed(EROFS, at.guest);
  KORVANE_CO_TRY(co_await settle(at));
  co_return at;
}

auto ViewFiles::chmod(std::string path, std::uint32_t permissions) -> Step<void> {
  KORVANE_CO_LET(at, co_await changeable(std::move(path)));
  co_return co_await store_.chmod(at.path, permissions);
}

auto ViewFiles::chown(std::string path, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid)
    -> Step<void> {
  KORVANE_CO_LET(at, co_await changeable(std::move(path)));
  co_return co_await store_.chown(at.path, uid, gid);
}

auto ViewFiles::utimes(std::string path, std::optional<std::uint64_t> atime_ms, std::optional<std::uint64_t> mtime_ms)
    -> Step<void> {
  KORVANE_CO_LET(at, co_await changeable(std::move(path)));
  co_return co_await store_.utimes(at.path, atime_ms, mtime_ms);
}

}  // namespace korvane::devsidecar
