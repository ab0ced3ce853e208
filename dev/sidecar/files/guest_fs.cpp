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
#include <optional>
#include <string_view>
#include <vector>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace korvane::devsidecar {

using namespace protocol;
using Op = GuestFilesystemOperation;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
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

std::unexpected<Errno> fail(int code = errno) { return std::unexpected(Errno{code}); }

}  // namespace

class GuestRoot {
 public:
  GuestRoot(Fd dir, std::string real) : dir_(std::move(dir)), real_(std::move(real)) {}

  // Opens `path` (a guest path) beneath the root; symlinks resolve inside it.
  Result<Fd> open(std::string_view path, int flags, mode_t mode = 0) const {
    std::string rel = relative(path);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename somewhere on the machine ran while a ".." was walked,
    // and the kernel could not tell it from an escape. Transient: try again.
    int fd = -1;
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
    auto slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (name.empty()) return fail(EBUSY);
    if (name == "." || name == "..") return fail(EINVAL);
    auto dir = open(slash == std::string::npos ? "/" : "/" + rel.substr(0, slash), O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    return std::pair{std::move(*dir), std::move(name)};
  }

  // The guest path of an open descriptor.
  Result<std::string> guest_path_of(const Fd& fd) const {
    std::error_code ec;
    auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.fd), ec).string();
    if (ec) return fail(ec.value());
    if (real == real_) return std::string("/");
    if (!real.starts_with(real_ + "/")) return fail(EXDEV);
    return real.substr(real_.size());
  }

  const std::string& real() const { return real_; }

 private:
  static std::string relative(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path.empty() ? std::string(".") : std::string(path);
  }

  Fd dir_;
  std::string real_;
};

namespace {

GuestFilesystemStat stat_of(const struct stat& st) {
  auto ms = [](const timespec& t) { return std::uint64_t(t.tv_sec) * 1000 + std::uint64_t(t.tv_nsec) / 1000000; };
  return {st.st_mode,        std::uint64_t(st.st_size), std::uint64_t(st.st_blocks), st.st_dev, st.st_rdev,
          S_ISDIR(st.st_mode), S_ISLNK(st.st_mode),     ms(st.st_atim),              ms(st.st_mtim), ms(st.st_ctim),
          ms(st.st_ctim),    st.st_ino,                 st.st_nlink,                 st.st_uid,  st.st_gid};
}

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
void put_content(GuestFilesystemResultResponse& out, std::string bytes) {
  if (util::is_valid_utf8(bytes)) {
    out.content = std::move(bytes);
    out.encoding = ContentEncoding::Utf8;
  } else {
    out.content = util::base64_encode(bytes);
    out.encoding = ContentEncoding::Base64;
  }
}

Result<std::string> content_of(const GuestFilesystemCallRequest& r) {
  if (!r.content) return std::string();
  if (r.encoding != ContentEncoding::Base64) return *r.content;
  auto bytes = util::base64_decode(*r.content);
  if (!bytes) return fail(EINVAL);
  return std::string(bytes->begin(), bytes->end());
}

Result<struct stat> stat_at(int dir, const char* name, int flags) {
  struct stat st{};
  if (::fstatat(dir, name, &st, flags) != 0) return fail();
  return st;
}

// Entries of an open directory, "." and ".." left out, sorted by name.
Result<std::vector<std::string>> names_in(int dirfd) {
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

std::string child_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<void> list_into(int dirfd, const std::string& path, std::optional<std::uint32_t> depth_left,
                       std::vector<GuestDirEntry>& out) {
  auto names = names_in(dirfd);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    auto st = stat_at(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!st) continue;  // gone since the listing
    std::string full = child_path(path, name);
    out.push_back({name, full, S_ISDIR(st->st_mode), S_ISLNK(st->st_mode), std::uint64_t(st->st_size)});
    if (S_ISDIR(st->st_mode) && (!depth_left || *depth_left > 0)) {
      Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return fail();
      std::optional<std::uint32_t> next = depth_left ? std::optional(*depth_left - 1) : std::nullopt;
      if (auto r = list_into(sub.fd, full, next, out); !r) return r;
    }
  }
  return {};
}

// Removes `name` in `dirfd`, a directory with everything below it.
Result<void> remove_tree(int dirfd, const std::string& name) {
  auto st = stat_at(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) {
    Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return fail();
    auto names = names_in(sub.fd);
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names)
      if (auto r = remove_tree(sub.fd, n); !r) return r;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return fail();
    return {};
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return fail();
  return {};
}

Result<void> copy_tree(int from_dir, const std::string& from, int to_dir, const std::string& to, bool recursive) {
  auto st = stat_at(from_dir, from.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!st) return std::unexpected(st.error());
  if (S_ISLNK(st->st_mode)) {
    char target[4096];
    ssize_t n = ::readlinkat(from_dir, from.c_str(), target, sizeof target);
    if (n < 0) return fail();
    if (::symlinkat(std::string(target, std::size_t(n)).c_str(), to_dir, to.c_str()) != 0) return fail();
    return {};
  }
  if (S_ISDIR(st->st_mode)) {
    if (!recursive) return fail(EISDIR);
    if (::mkdirat(to_dir, to.c_str(), st->st_mode & 07777) != 0) return fail();
    Fd src(::openat(from_dir, from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd dst(::openat(to_dir, to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src || !dst) return fail();
    auto names = names_in(src.fd);
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names)
      if (auto r = copy_tree(src.fd, n, dst.fd, n, true); !r) return r;
    return {};
  }
  Fd in(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail();
  Fd out(::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st->st_mode & 07777));
  if (!out) return fail();
  auto data = read_all(in.fd);
  if (!data) return std::unexpected(data.error());
  return write_all(out.fd, *data);
}

Result<void> mkdir_in(const GuestRoot& root, const std::string& path, std::uint32_t mode, bool recursive) {
  if (recursive) {
    std::string prefix;
    std::size_t start = 0;
    while (start < path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) {
        prefix += "/" + path.substr(start, end - start);
        auto p = root.parent(prefix);
        if (!p) return std::unexpected(p.error());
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

Result<GuestFilesystemResultResponse> run(const GuestRoot& root, const GuestFilesystemCallRequest& r) {
  GuestFilesystemResultResponse out;
  out.operation = r.operation;
  out.path = r.path;
  auto need = [&](const std::optional<std::string>& v) -> Result<std::string> {
    if (!v) return fail(EINVAL);
    return *v;
  };
  switch (r.operation) {
    case Op::ReadFile: {
      auto f = root.open(r.path, O_RDONLY);
      if (!f) return std::unexpected(f.error());
      auto data = read_all(f->fd);
      if (!data) return std::unexpected(data.error());
      put_content(out, std::move(*data));
      return out;
    }
    case Op::WriteFile: {
      auto data = content_of(r);
      if (!data) return std::unexpected(data.error());
      auto f = root.open(r.path, O_WRONLY | O_CREAT | O_TRUNC, r.mode.value_or(0644));
      if (!f) return std::unexpected(f.error());
      if (auto w = write_all(f->fd, *data); !w) return std::unexpected(w.error());
      return out;
    }
    case Op::CreateDir:
    case Op::Mkdir:
      if (auto m = mkdir_in(root, r.path, r.mode.value_or(0755), r.recursive); !m) return std::unexpected(m.error());
      return out;
    case Op::Exists:
      out.exists = root.open(r.path, O_PATH).has_value();
      return out;
    case Op::Stat:
    case Op::Lstat: {
      auto f = root.open(r.path, O_PATH | (r.operation == Op::Lstat ? O_NOFOLLOW : 0));
      if (!f) return std::unexpected(f.error());
      auto st = stat_at(f->fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
      if (!st) return std::unexpected(st.error());
      out.stat = stat_of(*st);
      return out;
    }
    case Op::ReadDir:
    case Op::ReadDirRecursive: {
      auto d = root.open(r.path, O_RDONLY | O_DIRECTORY);
      if (!d) return std::unexpected(d.error());
      std::vector<GuestDirEntry> entries;
      std::optional<std::uint32_t> depth = r.operation == Op::ReadDir ? std::optional<std::uint32_t>(0) : r.max_depth;
      if (auto l = list_into(d->fd, r.path, depth, entries); !l) return std::unexpected(l.error());
      out.entries = std::move(entries);
      return out;
    }
    case Op::RemoveFile:
    case Op::RemoveDir:
    case Op::Remove: {
      auto p = root.parent(r.path);
      if (!p) return std::unexpected(p.error());
      auto [dir, name] = std::move(*p);
      if (r.recursive && r.operation != Op::RemoveFile) {
        if (auto rm = remove_tree(dir.fd, name); !rm) return std::unexpected(rm.error());
        return out;
      }
      int flags = r.operation == Op::RemoveDir ? AT_REMOVEDIR : 0;
      if (r.operation == Op::Remove) {
        auto st = stat_at(dir.fd, name.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!st) return std::unexpected(st.error());
        if (S_ISDIR(st->st_mode)) flags = AT_REMOVEDIR;
      }
      if (::unlinkat(dir.fd, name.c_str(), flags) != 0) return fail();
      return out;
    }
    case Op::Copy:
    case Op::Move:
    case Op::Rename:
    case Op::Link: {
      auto to_path = need(r.destination_path);
      if (!to_path) return std::unexpected(to_path.error());
      auto from = root.parent(r.path);
      if (!from) return std::unexpected(from.error());
      auto to = root.parent(*to_path);
      if (!to) return std::unexpected(to.error());
      int rc = 0;
      if (r.operation == Op::Copy) {
        if (auto c = copy_tree(from->first.fd, from->second, to->first.fd, to->second, r.recursive); !c)
          return std::unexpected(c.error());
      } else if (r.operation == Op::Link) {
        rc = ::linkat(from->first.fd, from->second.c_str(), to->first.fd, to->second.c_str(), 0);
      } else {
        rc = ::renameat(from->first.fd, from->second.c_str(), to->first.fd, to->second.c_str());
      }
      if (rc != 0) return fail();
      return out;
    }
    case Op::Realpath: {
      auto f = root.open(r.path, O_PATH);
      if (!f) return std::unexpected(f.error());
      auto path = root.guest_path_of(*f);
      if (!path) return std::unexpected(path.error());
      out.target = std::move(*path);
      return out;
    }
    case Op::Symlink: {
      auto target = need(r.target);
      if (!target) return std::unexpected(target.error());
      auto p = root.parent(r.path);
      if (!p) return std::unexpected(p.error());
      if (::symlinkat(target->c_str(), p->first.fd, p->second.c_str()) != 0) return fail();
      return out;
    }
    case Op::ReadLink: {
      auto p = root.parent(r.path);
      if (!p) return std::unexpected(p.error());
      char target[4096];
      ssize_t n = ::readlinkat(p->first.fd, p->second.c_str(), target, sizeof target);
      if (n < 0) return fail();
      out.target = std::string(target, std::size_t(n));
      return out;
    }
    case Op::Chmod: {
      if (!r.mode) return fail(EINVAL);
      auto f = root.open(r.path, O_PATH);
      if (!f) return std::unexpected(f.error());
      // Through /proc: chmod of an O_PATH descriptor, symlinks already resolved.
      if (::chmod(("/proc/self/fd/" + std::to_string(f->fd)).c_str(), *r.mode & 07777) != 0) return fail();
      return out;
    }
    case Op::Chown: {
      auto f = root.open(r.path, O_PATH);
      if (!f) return std::unexpected(f.error());
      uid_t uid = r.uid ? *r.uid : uid_t(-1);
      gid_t gid = r.gid ? *r.gid : gid_t(-1);
      if (::fchownat(f->fd, "", uid, gid, AT_EMPTY_PATH) != 0) return fail();
      return out;
    }
    case Op::Utimes: {
      auto f = root.open(r.path, O_PATH);
      if (!f) return std::unexpected(f.error());
      auto ts = [](std::optional<std::uint64_t> ms) {
        if (!ms) return timespec{0, UTIME_OMIT};
        return timespec{time_t(*ms / 1000), long(*ms % 1000) * 1000000};
      };
      timespec times[2] = {ts(r.atime_ms), ts(r.mtime_ms)};
      if (::utimensat(f->fd, "", times, AT_EMPTY_PATH) != 0) return fail();
      return out;
    }
    case Op::Truncate: {
      auto f = root.open(r.path, O_WRONLY);
      if (!f) return std::unexpected(f.error());
      if (::ftruncate(f->fd, off_t(r.len.value_or(0))) != 0) return fail();
      return out;
    }
    case Op::Pread: {
      auto f = root.open(r.path, O_RDONLY);
      if (!f) return std::unexpected(f.error());
      std::string data(std::min<std::uint64_t>(r.len.value_or(0), 16u << 20), '\0');
      ssize_t n = ::pread(f->fd, data.data(), data.size(), off_t(r.offset.value_or(0)));
      if (n < 0) return fail();
      data.resize(std::size_t(n));
      out.content = util::base64_encode(data);
      out.encoding = ContentEncoding::Base64;
      return out;
    }
    case Op::Pwrite: {
      auto data = content_of(r);
      if (!data) return std::unexpected(data.error());
      auto f = root.open(r.path, O_WRONLY);
      if (!f) return std::unexpected(f.error());
      if (auto w = write_all(f->fd, *data, off_t(r.offset.value_or(0))); !w) return std::unexpected(w.error());
      return out;
    }
  }
  return fail(ENOSYS);
}

}  // namespace

ResponsePayload guest_fs_call(GuestRoot& root, const GuestFilesystemCallRequest& request) {
  auto result = run(root, request);
  if (result) return std::move(*result);
  const int code = result.error().code;
  const char* name = ::strerrorname_np(code);
  std::string word = name ? name : "EIO";
  return RejectedResponse{word, word + ": " + std::strerror(code) + ", " +
                                    std::string(bare::enum_name(request.operation)) + " " + util::quote_debug(request.path)};
}

namespace {

constexpr std::string_view kBasePrefix = "korvane-dev-sidecar-";
constexpr const char* kOwnerLock = ".owner";

// The plug-in ends a sidecar with SIGKILL, so a base directory it made is
// left behind: each new sidecar removes those whose owner's lock is free.
void sweep_abandoned_bases(const std::filesystem::path& tmp) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& dir = it->path();
    if (!dir.filename().string().starts_with(kBasePrefix) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    Fd lock(::open((dir / kOwnerLock).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!lock || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) continue;  // not one of ours, or its owner lives
    std::error_code gone;
    std::filesystem::remove_all(dir, gone);
  }
}

// Locked before it gets its name: a sweeper never sees it unlocked.
int lock_as_owner(const std::string& base) {
  const std::string temp = base + "/.owner-new";
  Fd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temp.c_str(), (base + "/" + kOwnerLock).c_str()) != 0)
    return -1;
  return std::exchange(fd.fd, -1);
}

}  // namespace

GuestVms::GuestVms() {
  const char* base = std::getenv("KORVANE_DEV_SIDECAR_VM_DIR");
  if (base && *base) {
    base_ = base;
  } else {
    const std::filesystem::path tmp = std::filesystem::temp_directory_path();
    sweep_abandoned_bases(tmp);
    std::string tmpl = (tmp / (std::string(kBasePrefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data())) {
      base_ = tmpl;
      made_base_ = true;
      owner_lock_ = lock_as_owner(base_);
    }
  }
}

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
  std::string real = ec ? std::string() : std::filesystem::canonical(dir, ec).string();
  Fd fd(ec ? -1 : ::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    error = "cannot make the VM directory " + dir.string() + ": " + (ec ? ec.message() : std::strerror(errno));
    return false;
  }
  roots_[vm_id] = std::make_unique<GuestRoot>(std::move(fd), std::move(real));
  return true;
}

void GuestVms::dispose(const std::string& vm_id) {
  auto it = roots_.find(vm_id);
  if (it == roots_.end()) return;
  std::error_code ec;
  std::filesystem::remove_all(it->second->real(), ec);
  roots_.erase(it);
}

std::string GuestVms::directory(const std::string& vm_id) const {
  auto it = roots_.find(vm_id);
  return it == roots_.end() ? std::string() : it->second->real();
}

GuestRoot* GuestVms::find(const std::string& vm_id) {
  auto it = roots_.find(vm_id);
  return it == roots_.end() ? nullptr : it->second.get();
}

}  // namespace korvane::devsidecar
