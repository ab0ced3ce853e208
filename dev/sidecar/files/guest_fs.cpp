/*
 * Answers guest file calls with system calls beneath a directory of this machine, and makes and
 * removes those directories, one for each VM. GuestRoot turns a guest path into a descriptor
 * inside its directory, LocalFiles builds the FileBackend primitives on it, and guest_fs_call runs
 * the shared call steps over them. No primitive here awaits anything, so a call ends within one
 * start. Failures are carried as Errno, become an errno name in as_text and are worded for the
 * guest in rejection. GuestVms keeps the roots by VM id; create comes before find, and dispose
 * deletes the directory with all it holds.
 */
#include "files/guest_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <optional>
#include <string_view>
#include <vector>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace korvane::devsidecar {

using namespace protocol;
using Op = GuestFilesystemOperation;

namespace {

// Owns one descriptor and closes it at the end of its life; -1 means none. It can be moved but not
// copied, as two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Swapping leaves the old descriptor with the source, whose destructor closes it.
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

// A failed step: the errno and the operation's word for the message.
struct Errno {
  int code;
};

template <class T>
using Result = std::expected<T, Errno>;

// The default argument is evaluated at each call, so fail() reports errno as it stands at that
// moment.
std::unexpected<Errno> fail(int code = errno) { return std::unexpected(Errno{code}); }

}  // namespace

// A directory that acts as a guest's "/". Lookups start from the held descriptor; the path `real`
// serves to translate back in guest_path_of and to delete the directory. It has to be spelled as
// the kernel reports it, with symlinks resolved and no trailing slash, or the translation does not
// match.
class GuestRoot {
 public:
  GuestRoot(Fd dir, std::string real) : dir_(std::move(dir)), real_(std::move(real)) {}

  // Opens `path` (a guest path) beneath the root; symlinks resolve inside it.
  Result<Fd> open(std::string_view path, int flags, mode_t mode = 0) const {
    std::string rel = relative(path);
    open_how how{};
    // Never blocking: a FIFO a guest made must not stop the sidecar's loop.
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NONBLOCK));
    // openat2 refuses a nonzero mode with EINVAL when no file may be created.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Absolute symlinks and ".." are resolved as if the directory were "/": a link to /etc leads
    // to the etc inside the root. Magic links, such as those under /proc/self/fd, would jump past
    // that and are refused.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename somewhere on the machine ran while a ".." was walked,
    // and the kernel could not tell it from an escape. Transient: try again.
    int fd = -1;
    // The bound keeps steady renames elsewhere from holding the loop here for good; after 256
    // tries the caller gets EAGAIN.
    for (int tries = 0; tries < 256; ++tries) {
      fd = static_cast<int>(::syscall(SYS_openat2, dir_.fd, rel.c_str(), &how, sizeof how));
      if (fd >= 0 || errno != EAGAIN) break;
    }
    if (fd < 0) return fail();
    return Fd(fd);
  }

  // The directory that holds the last component of `path`, and that name.
  // The root itself has no parent here: EBUSY, as for a mount point.
  Result<std::pair<Fd, std::string>> parent(std::string_view path) const {
    std::string rel = relative(path);
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    // "/a/b/" has become "a/b" here and splits into the directory "/a" and the name "b"; "/c" has
    // no slash left and splits into "/" and "c".
    auto slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.empty()) return fail(EBUSY);
    if (name == "." || name == "..") return fail(EINVAL);
    // Just the directory part is resolved. The last name is handed back unopened, so the callers'
    // unlinkat, renameat and readlinkat act on a symlink itself and not on its target.
    auto dir = open(slash == std::string::npos ? "/" : "/" + rel.substr(0, slash), O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    return std::pair{std::move(*dir), std::move(name)};
  }

  // The guest path of an open descriptor.
  Result<std::string> guest_path_of(const Fd& fd) const {
    std::error_code ec;
    // The kernel keeps the resolved path of each open descriptor as a link here, which spares a
    // walk over the symlinks by hand.
    auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.fd), ec).string();
    if (ec) return fail(ec.value());
    if (real == real_) return std::string("/");
    // The added slash compares whole components: with a root of /srv/x, the path /srv/x/a gives
    // "/a", while /srv/xy is refused with EXDEV.
    if (!real.starts_with(real_ + "/")) return fail(EXDEV);
    return real.substr(real_.size());
  }

  const std::string& real() const { return real_; }

 private:
  static std::string relative(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // openat2 needs some name to look up, so "/" and the empty path become ".", the root directory
    // itself; "//a" becomes "a".
    return path.empty() ? std::string(".") : std::string(path);
  }

  Fd dir_;
  std::string real_;
};

namespace {

GuestFilesystemStat stat_of(const struct stat& st) {
  // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345.
  auto ms = [](const timespec& t) { return std::uint64_t(t.tv_sec) * 1000 + std::uint64_t(t.tv_nsec) / 1000000; };
  return {st.st_mode,        std::uint64_t(st.st_size), std::uint64_t(st.st_blocks), st.st_dev, st.st_rdev,
          S_ISDIR(st.st_mode), S_ISLNK(st.st_mode),     ms(st.st_atim),              ms(st.st_mtim), ms(st.st_ctim),
          ms(st.st_ctim),    st.st_ino,                 st.st_nlink,                 st.st_uid,  st.st_gid};
}

// Reads up to the end of the file into memory, whatever its size; a read broken off by a signal is
// repeated.
Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) return out;
    out.append(buf, std::size_t(n));
  }
}

// Goes on after a short write: of 10 bytes at offset 100 with 4 written, the next round writes 6
// at 104. Without an offset the descriptor's own position moves along by itself.
Result<void> write_all(int fd, std::string_view data, std::optional<off_t> offset = std::nullopt) {
  while (!data.empty()) {
    ssize_t n = offset ? ::pwrite(fd, data.data(), data.size(), *offset) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    data.remove_prefix(std::size_t(n));
    if (offset) *offset += n;
  }
  return {};
}

// Text that is valid UTF-8 as is; anything else as Base64.
FileContent content_of(std::string bytes) {
  if (util::is_valid_utf8(bytes)) return {std::move(bytes), ContentEncoding::Utf8};
  return {util::base64_encode(bytes), ContentEncoding::Base64};
}

// UTF-8 content is its own bytes; Base64 content that does not decode is EINVAL.
Result<std::string> bytes_of(const FileContent& c) {
  if (c.encoding != ContentEncoding::Base64) return c.text;
  auto bytes = util::base64_decode(c.text);
  if (!bytes) return fail(EINVAL);
  return std::string(bytes->begin(), bytes->end());
}

// With an empty name and AT_EMPTY_PATH in `flags` this describes the descriptor `dir` itself,
// which is how stat uses it.
Result<struct stat> stat_at(int dir, const char* name, int flags) {
  struct stat st{};
  if (::fstatat(dir, name, &st, flags) != 0) return fail();
  return st;
}

// Entries of an open directory, "." and ".." left out, sorted by name.
Result<std::vector<std::string>> names_in(int dirfd) {
  // A fresh descriptor has its own read position and can be read even if the given one cannot.
  // fdopendir takes it over and closedir closes it, while `dirfd` stays the caller's.
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return fail();
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return fail();
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Makes one directory, or with `recursive` each missing level from the top down. Every level gets
// the same mode, less the process's umask.
Result<void> mkdir_in(const GuestRoot& root, const std::string& path, std::uint32_t mode, bool recursive) {
  if (recursive) {
    std::string prefix;
    std::size_t start = 0;
    while (start < path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      // Skips empty components: "/a//b" makes "/a" and then "/a/b". A path of slashes alone makes
      // nothing and succeeds.
      if (end > start) {
        prefix += "/" + path.substr(start, end - start);
        auto p = root.parent(prefix);
        if (!p) return std::unexpected(p.error());
        // A level that is already there is passed over. The plain form below reports EEXIST
        // instead.
        if (::mkdirat(p->first.fd, p->second.c_str(), mode) != 0 && errno != EEXIST) return fail();
      }
      start = end + 1;
    }
    return {};
  }
  auto p = root.parent(path);
  if (!p) return std::unexpected(p.error());
  if (::mkdirat(p->first.fd, p->second.c_str(), mode) != 0) return fail();
  return {};
}

// A failure as the calls' texts have it: the errno's name alone.
template <class T>
FsResult<T> as_text(Result<T> r) {
  // std::expected<void> has no value to move out, hence the two branches.
  if (r) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  }
  const char* name = ::strerrorname_np(r.error().code);
  return fs_fail(name ? name : "EIO");
}

// The system call runs in the argument, right before this, so errno is still that call's when fail
// reads it.
Result<void> done_if(bool ok) {
  if (!ok) return fail();
  return {};
}

// The calls' primitives as system calls beneath a directory of this machine.
class LocalFiles final : public FileBackend {
 public:
  // Keeps a reference: the root has to outlive this object and the tasks it hands out.
  explicit LocalFiles(const GuestRoot& root) : root_(root) {}

  Step<FileContent> read_file(std::string path) override { co_return as_text(read(path)); }

  Step<void> write_file(std::string path, FileContent content, std::optional<std::uint32_t> mode) override {
    co_return as_text(write(path, content, mode));
  }

  Step<FileContent> pread(std::string path, std::uint64_t offset, std::uint64_t len) override {
    co_return as_text([&]() -> Result<FileContent> {
      auto f = root_.open(path, O_RDONLY);
      if (!f) return std::unexpected(f.error());
      // Caps one read at 16 MiB, so that a huge length in the request cannot make the sidecar
      // allocate as much. A longer request, or one that crosses the end of the file, gets fewer
      // bytes; past the end it gets none.
      std::string data(std::min<std::uint64_t>(len, 16u << 20), '\0');
      ssize_t n = ::pread(f->fd, data.data(), data.size(), off_t(offset));
      if (n < 0) return fail();
      data.resize(std::size_t(n));
      return FileContent{util::base64_encode(data), ContentEncoding::Base64};
    }());
  }

  Step<void> pwrite(std::string path, FileContent content, std::uint64_t offset) override {
    co_return as_text([&]() -> Result<void> {
      auto data = bytes_of(content);
      if (!data) return std::unexpected(data.error());
      // Opened without O_CREAT or O_TRUNC: a missing file is ENOENT, and bytes outside the written
      // range stay as they are.
      auto f = root_.open(path, O_WRONLY);
      if (!f) return std::unexpected(f.error());
      return write_all(f->fd, *data, off_t(offset));
    }());
  }

  Step<void> truncate(std::string path, std::uint64_t len) override {
    co_return as_text([&]() -> Result<void> {
      auto f = root_.open(path, O_WRONLY);
      if (!f) return std::unexpected(f.error());
      // Cuts the file, or lengthens it with zero bytes when `len` is beyond its end.
      return done_if(::ftruncate(f->fd, off_t(len)) == 0);
    }());
  }

  Step<void> make_dir(std::string path, std::optional<std::uint32_t> mode, bool parents) override {
    co_return as_text(mkdir_in(root_, path, mode.value_or(0755) & 07777u, parents));
  }

  // Follows symlinks, so a dangling one does not exist. A failure to open for another reason also
  // answers false rather than an error.
  Step<bool> exists(std::string path) override { co_return root_.open(path, O_PATH).has_value(); }

  Step<Stat> stat(std::string path, bool follow) override {
    co_return as_text([&]() -> Result<Stat> {
      // O_PATH needs no read permission on the file itself, and together with O_NOFOLLOW it opens
      // a symlink as such instead of failing.
      auto f = root_.open(path, O_PATH | (follow ? 0 : O_NOFOLLOW));
      if (!f) return std::unexpected(f.error());
      auto st = stat_at(f->fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
      if (!st) return std::unexpected(st.error());
      return stat_of(*st);
    }());
  }

  Step<std::vector<ListedEntry>> list(std::string dir) override {
    co_return as_text([&]() -> Result<std::vector<ListedEntry>> {
      auto d = root_.open(dir, O_RDONLY | O_DIRECTORY);
      if (!d) return std::unexpected(d.error());
      auto names = names_in(d->fd);
      if (!names) return std::unexpected(names.error());
      std::vector<ListedEntry> out;
      for (auto& name : *names) {
        auto st = stat_at(d->fd, name.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!st) continue;  // gone since the listing
        // The size is filled in for each entry, so list_into needs no further stat calls on this
        // backend.
        out.push_back({std::move(name), S_ISDIR(st->st_mode), S_ISLNK(st->st_mode), std::uint64_t(st->st_size)});
      }
      return out;
    }());
  }

  Step<void> remove(std::string path, bool directory) override {
    co_return as_text([&]() -> Result<void> {
      auto p = root_.parent(path);
      if (!p) return std::unexpected(p.error());
      // With AT_REMOVEDIR a directory has to be empty; its contents are removed beforehand by
      // remove_tree when the call is recursive.
      return done_if(::unlinkat(p->first.fd, p->second.c_str(), directory ? AT_REMOVEDIR : 0) == 0);
    }());
  }

  Step<void> rename(std::string from, std::string to) override { co_return as_text(two_paths(from, to, false)); }
  Step<void> link(std::string from, std::string to) override { co_return as_text(two_paths(from, to, true)); }

  Step<void> symlink(std::string target, std::string path) override {
    co_return as_text([&]() -> Result<void> {
      auto p = root_.parent(path);
      if (!p) return std::unexpected(p.error());
      // The target is stored as given and need not exist. It is resolved when a later open walks
      // over it, and then within the root.
      return done_if(::symlinkat(target.c_str(), p->first.fd, p->second.c_str()) == 0);
    }());
  }

  Step<std::string> read_link(std::string path) override {
    co_return as_text([&]() -> Result<std::string> {
      auto p = root_.parent(path);
      if (!p) return std::unexpected(p.error());
      char target[4096];
      ssize_t n = ::readlinkat(p->first.fd, p->second.c_str(), target, sizeof target);
      if (n < 0) return fail();
      // readlinkat writes no terminating zero, so the length comes from its result.
      return std::string(target, std::size_t(n));
    }());
  }

  Step<std::string> realpath(std::string path) override {
    co_return as_text([&]() -> Result<std::string> {
      // Needs the whole path to exist. The failure for a missing one is what makes `copy` fall
      // back to the lexical path of its destination.
      auto f = root_.open(path, O_PATH);
      if (!f) return std::unexpected(f.error());
      return root_.guest_path_of(*f);
    }());
  }

  Step<void> chmod(std::string path, std::uint32_t permissions) override {
    co_return as_text([&]() -> Result<void> {
      auto f = root_.open(path, O_PATH);
      if (!f) return std::unexpected(f.error());
      // Through /proc: chmod of an O_PATH descriptor, symlinks already resolved.
      return done_if(::chmod(("/proc/self/fd/" + std::to_string(f->fd)).c_str(), permissions) == 0);
    }());
  }

  Step<void> chown(std::string path, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) override {
    co_return as_text([&]() -> Result<void> {
      auto f = root_.open(path, O_PATH);
      if (!f) return std::unexpected(f.error());
      // The value -1 tells the kernel to leave that id alone, so an owner or a group can be
      // changed by itself.
      return done_if(::fchownat(f->fd, "", uid ? *uid : uid_t(-1), gid ? *gid : gid_t(-1), AT_EMPTY_PATH) == 0);
    }());
  }

  Step<void> utimes(std::string path, std::optional<std::uint64_t> atime_ms,
                    std::optional<std::uint64_t> mtime_ms) override {
    co_return as_text([&]() -> Result<void> {
      auto f = root_.open(path, O_PATH);
      if (!f) return std::unexpected(f.error());
      // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns. A
      // missing time is marked UTIME_OMIT and stays unchanged.
      auto ts = [](std::optional<std::uint64_t> ms) {
        if (!ms) return timespec{0, UTIME_OMIT};
        return timespec{time_t(*ms / 1000), long(*ms % 1000) * 1000000};
      };
      timespec times[2] = {ts(atime_ms), ts(mtime_ms)};
      return done_if(::utimensat(f->fd, "", times, AT_EMPTY_PATH) == 0);
    }());
  }

  // The errno's own words, with the operation and its path.
  RejectedResponse rejection(std::string text, const GuestFilesystemCallRequest& r) const override {
    // Works from the first word alone, which is all as_text leaves. The shared steps' longer texts
    // are shortened likewise: "EINVAL missing mode" is answered as "EINVAL: Invalid argument, "
    // with the operation and the quoted path.
    const int code = errno_named(text);
    const char* name = ::strerrorname_np(code);
    std::string word = name ? name : "EIO";
    return {word, word + ": " + std::strerror(code) + ", " + std::string(bare::enum_name(r.operation)) + " " +
                      util::quote_debug(r.path)};
  }

 private:
  Result<FileContent> read(const std::string& path) const {
    auto f = root_.open(path, O_RDONLY);
    if (!f) return std::unexpected(f.error());
    auto data = read_all(f->fd);
    if (!data) return std::unexpected(data.error());
    return content_of(std::move(*data));
  }

  Result<void> write(const std::string& path, const FileContent& content, std::optional<std::uint32_t> mode) const {
    // Decoded before the file is opened, because O_TRUNC empties it at once: bad Base64 then
    // leaves the old content in place.
    auto data = bytes_of(content);
    if (!data) return std::unexpected(data.error());
    // The mode counts for a file created here; one that exists keeps its own.
    auto f = root_.open(path, O_WRONLY | O_CREAT | O_TRUNC, mode.value_or(0644) & 07777u);
    if (!f) return std::unexpected(f.error());
    return write_all(f->fd, *data);
  }

  // Both names are taken within their opened parent directories. A rename replaces a file already
  // at the destination, while a link fails there with EEXIST; flags of 0 make linkat link a
  // symlink itself, not its target.
  Result<void> two_paths(const std::string& from_path, const std::string& to_path, bool link) const {
    auto from = root_.parent(from_path);
    if (!from) return std::unexpected(from.error());
    auto to = root_.parent(to_path);
    if (!to) return std::unexpected(to.error());
    const int rc = link ? ::linkat(from->first.fd, from->second.c_str(), to->first.fd, to->second.c_str(), 0)
                        : ::renameat(from->first.fd, from->second.c_str(), to->first.fd, to->second.c_str());
    return done_if(rc == 0);
  }

  const GuestRoot& root_;
};

// A call that no step waits in: served at once.
ResponsePayload serve_now(FileBackend& files, const GuestFilesystemCallRequest& request) {
  // The request is copied into the coroutine, so the caller's stays whole although the steps move
  // its content out.
  auto task = serve_file_call(files, request);
  task.start();
  // A task still suspended holds no value yet, and take would read an empty optional.
  if (!task.done()) return RejectedResponse{"EIO", "EIO the call did not finish"};
  return task.take();
}

}  // namespace

ResponsePayload guest_fs_call(GuestRoot& root, const GuestFilesystemCallRequest& request) {
  LocalFiles files(root);
  return serve_now(files, request);
}

// A directory of this machine, read-only: the sandbox's binds as file actions see them.
struct HostFiles::Opened {
  Opened(Fd fd, std::string dir) : root(std::move(fd), std::move(dir)) {}
  GuestRoot root;
  // Declared after `root`, which it refers to: members are built in this order and destroyed in
  // reverse.
  LocalFiles files{root};
};

HostFiles::HostFiles(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // If the directory cannot be opened, `opened_` stays null and files() returns null, which
  // callers have to check.
  if (fd) opened_ = std::make_unique<Opened>(std::move(fd), dir);
}
// Defined here, where Opened is a complete type, as unique_ptr needs that to delete it.
HostFiles::~HostFiles() = default;
HostFiles::HostFiles(HostFiles&&) noexcept = default;
// The pointer belongs to the Opened on the heap, so it stays good when the HostFiles object is
// moved.
FileBackend* HostFiles::files() { return opened_ ? &opened_->files : nullptr; }

namespace {

// Shared by the constructor that names new bases and the sweep that looks for them; the two have
// to agree.
constexpr std::string_view kBasePrefix = "korvane-dev-sidecar-";
constexpr const char* kOwnerLock = ".owner";

// The plug-in ends a sidecar with SIGKILL, so a base directory it made is
// left behind: each new sidecar removes those whose owner's lock is free.
void sweep_abandoned_bases(const std::filesystem::path& tmp) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& dir = it->path();
    if (!dir.filename().string().starts_with(kBasePrefix) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    // A directory without the lock file is left alone, which also covers one whose owner has not
    // finished setting it up. The kernel drops a flock when its holder dies, even by SIGKILL, so a
    // lock that can be taken means the owner is gone.
    Fd lock(::open((dir / kOwnerLock).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!lock || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) continue;  // not one of ours, or its owner lives
    std::error_code gone;
    // Removed while `lock` is still held, so two sweepers do not work on the same directory.
    // Errors go to their own variable, as `ec` would end the loop.
    std::filesystem::remove_all(dir, gone);
  }
}

// Locked before it gets its name: a sweeper never sees it unlocked.
int lock_as_owner(const std::string& base) {
  const std::string temp = base + "/.owner-new";
  Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temp.c_str(), (base + "/" + kOwnerLock).c_str()) != 0)
    return -1;
  // Takes the descriptor out of `fd` so that its destructor does not close it, which would release
  // the lock. The lock belongs to the open file, not its name, and so survives the rename.
  return std::exchange(fd.fd, -1);
}

}  // namespace

GuestVms::GuestVms() {
  const char* base = std::getenv("KORVANE_DEV_SIDECAR_VM_DIR");
  if (base && *base) {
    // A base given from outside is used as it is: it is neither swept, locked nor deleted at the
    // end.
    base_ = base;
  } else {
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    sweep_abandoned_bases(tmp);
    std::string tmpl = (tmp / (std::string(kBasePrefix) + "XXXXXX")).string();
    // mkdtemp replaces the X's in the string itself, so `tmpl` then holds the name that was made.
    if (::mkdtemp(tmpl.data())) {
      base_ = tmpl;
      made_base_ = true;
      owner_lock_ = lock_as_owner(base_);
    }
  }
}

// VM directories go in either case, the base just when it was made here. The lock is closed last,
// so that a starting sidecar does not sweep the base during the removal.
GuestVms::~GuestVms() {
  for (auto& [vm, root] : roots_) {
    std::error_code ec;
    std::filesystem::remove_all(root->real(), ec);
  }
  if (made_base_) {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  if (owner_lock_ >= 0) ::close(owner_lock_);
}

bool GuestVms::create(const std::string& vm_id, std::string& error) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(base_) / vm_id;
  std::filesystem::create_directories(dir, ec);
  // GuestRoot compares this path with what /proc reports, so symlinks in the base, for example in
  // the temporary directory's path, have to be resolved.
  std::string real = ec ? std::string() : std::filesystem::canonical(dir, ec).string();
  Fd fd(ec ? -1 : ::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    error = "cannot make the VM directory " + dir.string() + ": " + (ec ? ec.message() : std::strerror(errno));
    return false;
  }
  // An id already in use gets a new GuestRoot, and pointers that find gave out for the old one
  // dangle.
  roots_[vm_id] = std::make_unique<GuestRoot>(std::move(fd), std::move(real));
  return true;
}

void GuestVms::dispose(const std::string& vm_id) {
  auto it = roots_.find(vm_id);
  if (it == roots_.end()) return;
  std::error_code ec;
  // Comes before the erase, which destroys the GuestRoot that holds the path. An unknown id has
  // returned above without effect.
  std::filesystem::remove_all(it->second->real(), ec);
  roots_.erase(it);
}

// An unknown id gives an empty string.
std::string GuestVms::directory(const std::string& vm_id) const {
  auto it = roots_.find(vm_id);
  return it == roots_.end() ? std::string() : it->second->real();
}

// The map keeps ownership: the pointer holds until the id is disposed of or created again, and is
// null for an unknown id.
GuestRoot* GuestVms::find(const std::string& vm_id) {
  auto it = roots_.find(vm_id);
  return it == roots_.end() ? nullptr : it->second.get();
}

}  // namespace korvane::devsidecar
