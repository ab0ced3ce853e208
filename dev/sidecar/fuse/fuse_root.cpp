#define FUSE_USE_VERSION 31
#include "fuse/fuse_root.hpp"

#include <fuse3/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "util/base64.hpp"

namespace korvane::devsidecar {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxRead = 1 << 20;

int errno_of(const std::string& text) {
  static const std::map<std::string, int> names = [] {
    std::map<std::string, int> m;
    for (int e = 1; e < 134; ++e)
      if (const char* n = ::strerrorname_np(e)) m.emplace(n, e);
    return m;
  }();
  auto it = names.find(text.substr(0, text.find_first_of(" :")));
  return it == names.end() ? EIO : it->second;
}

FuseRoot& self() { return *static_cast<FuseRoot*>(fuse_get_context()->private_data); }

std::uint64_t number(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() && it->get<std::int64_t>() > 0 ? it->get<std::uint64_t>() : 0;
}

timespec from_ms(std::uint64_t ms) {
  return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
}

void fill_stat(const Json& j, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = static_cast<mode_t>(number(j, "mode"));
  if (!(st->st_mode & S_IFMT))
    st->st_mode |= j.value("isDirectory", false) ? S_IFDIR : j.value("isSymbolicLink", false) ? S_IFLNK : S_IFREG;
  st->st_size = static_cast<off_t>(number(j, "size"));
  st->st_nlink = static_cast<nlink_t>(std::max<std::uint64_t>(1, number(j, "nlink")));
  st->st_uid = static_cast<uid_t>(self().owner(number(j, "uid")));
  st->st_gid = static_cast<gid_t>(self().owner(number(j, "gid")));
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_atim = from_ms(number(j, "atimeMs"));
  st->st_mtim = from_ms(number(j, "mtimeMs"));
  st->st_ctim = from_ms(number(j, "ctimeMs"));
}

std::string decode(const std::string& base64, int& error) {
  auto bytes = util::base64_decode(base64);
  if (!bytes) {
    error = EIO;
    return {};
  }
  return std::string(bytes->begin(), bytes->end());
}

// An open file. Written files are kept whole and written back on flush (the
// store replaces files whole); read-only ones read ahead a window at a time.
struct Handle {
  std::string path;
  bool writable = false;
  std::string content;  // writable: the whole file
  bool dirty = false;
  std::uint32_t mode = 0100644;
  off_t window_start = 0;  // read-only: the last window read
  std::string window;
  std::mutex mutex;
};

// A change of `path` that the root refuses: every change of a read-only
// root, and those at or below /etc/korvane (the VM's own configuration).
// A rename also may not move a directory holding /etc/korvane, nor put
// another in its place.
bool at_or_below(std::string_view path, std::string_view top) {
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}
constexpr std::string_view kProtected = "/etc/korvane";
bool refused(const char* path) { return self().read_only() || at_or_below(path, kProtected); }
bool refused_move(const char* path) {
  return refused(path) || at_or_below(kProtected, path);
}

Handle* handle_of(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

int write_back(Handle& h) {
  if (!h.dirty) return 0;
  Json args = {{"path", h.path}, {"content", util::base64_encode(h.content)}, {"mode", h.mode}};
  auto r = self().bridge("writeFile", args);
  if (!r) return -r.error();
  h.dirty = false;
  return 0;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
  auto r = self().bridge("lstat", {{"path", path}});
  if (!r) return -r.error();
  if (!r->is_object()) return -EIO;
  fill_stat(*r, st);
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  auto r = self().bridge("readDirWithTypes", {{"path", path}});
  if (!r) return -r.error();
  if (!r->is_array()) return -EIO;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  for (const auto& item : *r) {
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
    fill(buf, item["name"].get_ref<const std::string&>().c_str(), nullptr, 0, fuse_fill_dir_flags{});
  }
  return 0;
}

int open_handle(const char* path, fuse_file_info* fi, bool created, std::uint32_t mode) {
  auto h = std::make_unique<Handle>();
  h->path = path;
  h->writable = (fi->flags & O_ACCMODE) != O_RDONLY;
  if ((h->writable || (fi->flags & O_TRUNC)) && refused(path)) return -EROFS;
  h->mode = mode;
  if (h->writable && !created) {
    auto st = self().bridge("lstat", {{"path", path}});
    if (!st) return -st.error();
    h->mode = static_cast<std::uint32_t>(number(*st, "mode"));
    if (fi->flags & O_TRUNC) {
      h->dirty = true;
    } else {
      auto r = self().bridge("readFile", {{"path", path}});
      if (!r) return -r.error();
      if (!r->is_string()) return -EIO;
      int error = 0;
      h->content = decode(r->get_ref<const std::string&>(), error);
      if (error) return -error;
    }
  }
  fi->fh = reinterpret_cast<std::uint64_t>(h.release());
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) { return open_handle(path, fi, false, 0); }

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (refused(path)) return -EROFS;
  const std::uint32_t full = S_IFREG | (mode & 07777);
  Json args = {{"path", path}, {"content", ""}, {"mode", full}};
  auto r = self().bridge((fi->flags & O_EXCL) ? "createFileExclusive" : "writeFile", args);
  if (!r) return -r.error();
  return open_handle(path, fi, true, full);
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  Handle& h = *handle_of(fi);
  std::lock_guard lock(h.mutex);
  if (h.writable) {
    if (off >= static_cast<off_t>(h.content.size())) return 0;
    const size_t n = std::min(size, h.content.size() - static_cast<size_t>(off));
    std::memcpy(buf, h.content.data() + off, n);
    return static_cast<int>(n);
  }
  const bool inside = off >= h.window_start && off + static_cast<off_t>(size) <= h.window_start + static_cast<off_t>(h.window.size());
  if (!inside) {
    // The store reads a whole file for each pread: few, large windows.
    const std::size_t len = std::max(size, self().read_window());
    Json args = {{"path", h.path}, {"offset", off}, {"len", len}};
    auto r = self().bridge("pread", args);
    if (!r) return -r.error();
    if (!r->is_string()) return -EIO;
    int error = 0;
    h.window = decode(r->get_ref<const std::string&>(), error);
    if (error) return -error;
    h.window_start = off;
  }
  const auto at = static_cast<size_t>(off - h.window_start);
  if (at >= h.window.size()) return 0;
  const size_t n = std::min(size, h.window.size() - at);
  std::memcpy(buf, h.window.data() + at, n);
  return static_cast<int>(n);
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  Handle& h = *handle_of(fi);
  std::lock_guard lock(h.mutex);
  if (!h.writable) return -EBADF;
  const auto end = static_cast<size_t>(off) + size;
  if (end > h.content.size()) h.content.resize(end, '\0');
  std::memcpy(h.content.data() + off, buf, size);
  h.dirty = true;
  return static_cast<int>(size);
}

int op_flush(const char*, fuse_file_info* fi) {
  Handle& h = *handle_of(fi);
  std::lock_guard lock(h.mutex);
  return write_back(h);
}

int op_release(const char*, fuse_file_info* fi) {
  std::unique_ptr<Handle> h(handle_of(fi));
  std::lock_guard lock(h->mutex);
  return write_back(*h);
}

int op_fsync(const char* path, int, fuse_file_info* fi) { return op_flush(path, fi); }

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi && handle_of(fi)->writable) {
    Handle& h = *handle_of(fi);
    std::lock_guard lock(h.mutex);
    h.content.resize(static_cast<size_t>(size), '\0');
    h.dirty = true;
    return 0;
  }
  if (refused(path)) return -EROFS;
  auto r = self().bridge("truncate", {{"path", path}, {"len", size}});
  return r ? 0 : -r.error();
}

// A change of `path` as one bridge call.
int simple(const char* path, const char* op, Json args) {
  if (refused(path)) return -EROFS;
  auto r = self().bridge(op, args);
  return r ? 0 : -r.error();
}

int op_mkdir(const char* path, mode_t mode) {
  return simple(path, "createDir", {{"path", path}, {"mode", S_IFDIR | (mode & 07777)}});
}
int op_unlink(const char* path) { return simple(path, "removeFile", {{"path", path}}); }
int op_rmdir(const char* path) { return simple(path, "removeDir", {{"path", path}}); }
int op_symlink(const char* target, const char* path) { return simple(path, "symlink", {{"target", target}, {"path", path}}); }
int op_link(const char* from, const char* to) {
  // A second name of a protected file would let it be changed from outside.
  if (refused(from)) return -EROFS;
  return simple(to, "link", {{"oldPath", from}, {"newPath", to}});
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if (refused_move(from) || refused_move(to)) return -EROFS;
  if (flags & RENAME_NOREPLACE) {
    auto there = self().bridge("exists", {{"path", to}});
    if (!there) return -there.error();
    if (*there == true) return -EEXIST;
  }
  return simple(to, "rename", {{"oldPath", from}, {"newPath", to}});
}

int op_readlink(const char* path, char* buf, size_t size) {
  auto r = self().bridge("readLink", {{"path", path}});
  if (!r) return -r.error();
  if (!r->is_string() || size == 0) return -EIO;
  const auto& target = r->get_ref<const std::string&>();
  const size_t n = std::min(size - 1, target.size());
  std::memcpy(buf, target.data(), n);
  buf[n] = '\0';
  return 0;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info*) {
  if (refused(path)) return -EROFS;
  auto st = self().bridge("lstat", {{"path", path}});
  if (!st) return -st.error();
  const auto full = (static_cast<std::uint32_t>(number(*st, "mode")) & ~07777u) | (mode & 07777u);
  return simple(path, "chmod", {{"path", path}, {"mode", full}});
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  if (refused(path)) return -EROFS;
  auto st = self().bridge("lstat", {{"path", path}});
  if (!st) return -st.error();
  const auto keep = [](auto given, std::uint64_t old) {
    return given == static_cast<decltype(given)>(-1) ? old : self().owner(given);
  };
  return simple(path, "chown", {{"path", path}, {"uid", keep(uid, number(*st, "uid"))}, {"gid", keep(gid, number(*st, "gid"))}});
}

int op_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  if (refused(path)) return -EROFS;
  auto st = self().bridge("lstat", {{"path", path}});
  if (!st) return -st.error();
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto ms = [&](const timespec& t, const char* key) -> std::uint64_t {
    if (t.tv_nsec == UTIME_NOW) return now;
    if (t.tv_nsec == UTIME_OMIT) return number(*st, key);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
  };
  return simple(path, "utimes", {{"path", path}, {"atimeMs", ms(tv[0], "atimeMs")}, {"mtimeMs", ms(tv[1], "mtimeMs")}});
}

int op_statfs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = st->f_bfree = st->f_bavail = 1u << 24;
  st->f_files = st->f_ffree = 1u << 20;
  st->f_namemax = 255;
  return 0;
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->max_read = kMaxRead;  // as the mount option says: reads of up to 1 MiB
  cfg->use_ino = 0;
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  cfg->auto_cache = 1;  // page cache kept across opens while size and mtime hold
  cfg->nullpath_ok = 0;
  return fuse_get_context()->private_data;
}

const fuse_operations kOperations = [] {
  fuse_operations o{};
  o.getattr = op_getattr;
  o.readlink = op_readlink;
  o.mkdir = op_mkdir;
  o.unlink = op_unlink;
  o.rmdir = op_rmdir;
  o.symlink = op_symlink;
  o.rename = op_rename;
  o.link = op_link;
  o.chmod = op_chmod;
  o.chown = op_chown;
  o.truncate = op_truncate;
  o.open = op_open;
  o.read = op_read;
  o.write = op_write;
  o.statfs = op_statfs;
  o.flush = op_flush;
  o.release = op_release;
  o.fsync = op_fsync;
  o.readdir = op_readdir;
  o.init = op_init;
  o.create = op_create;
  o.utimens = op_utimens;
  return o;
}();

// The fusectl name ("minor" of the device) of the mount at `path`.
std::string connection_of(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == path) return dev.substr(dev.find(':') + 1);
  }
  return {};
}

}  // namespace

struct FuseRoot::Pending {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<protocol::JsBridgeResultResponse> answer;
};

FuseRoot::FuseRoot(std::string mountpoint, EventLoop& loop, Call call)
    : mountpoint_(std::move(mountpoint)), loop_(loop), call_(std::make_shared<Call>(std::move(call))) {}

std::expected<std::unique_ptr<FuseRoot>, std::string> FuseRoot::mount(const std::string& mountpoint, EventLoop& loop,
                                                                      Call call, std::size_t max_frame_bytes,
                                                                      bool read_only, std::uint32_t guest_owner) {
  ::mkdir(mountpoint.c_str(), 0755);
  auto root = std::unique_ptr<FuseRoot>(new FuseRoot(mountpoint, loop, std::move(call)));
  root->read_only_ = read_only;
  root->guest_owner_ = guest_owner;
  // What one answer can carry as Base64 in a frame, up to 8 MiB.
  root->read_window_ = std::clamp<std::size_t>(max_frame_bytes / 4 * 3, 2 * 65536, (8u << 20) + 65536) - 65536;
  // A read-only root is also read-only to the kernel, which then refuses
  // changes before they reach us.
  const std::string options = std::string("allow_other,default_permissions,fsname=korvane,subtype=korvane,max_read=1048576") +
                              (read_only ? ",ro" : "");
  const char* argv[] = {"korvane-dev-sidecar", "-o", options.c_str(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  root->fuse_ = fuse_new(&args, &kOperations, sizeof kOperations, root.get());
  fuse_opt_free_args(&args);
  if (!root->fuse_) return std::unexpected("fuse_new failed");
  if (fuse_mount(root->fuse_, mountpoint.c_str()) != 0) {
    fuse_destroy(std::exchange(root->fuse_, nullptr));
    return std::unexpected("cannot mount the FUSE root at " + mountpoint);
  }
  root->connection_ = connection_of(mountpoint);
  root->thread_ = std::thread([r = root.get()] {
    fuse_loop_mt(r->fuse_, 0);
  });
  root->invalidator_ = std::thread([r = root.get()] { r->run_invalidations(); });
  return root;
}

FuseRoot::~FuseRoot() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& p : pending_) {
      std::lock_guard inner(p->mutex);
      if (!p->answer) p->answer = protocol::JsBridgeResultResponse{{}, {}, "EIO the VM is gone"};
      p->ready.notify_all();
    }
  }
  invalidation_ready_.notify_all();
  if (invalidator_.joinable()) invalidator_.join();
  if (!fuse_) return;
  fuse_exit(fuse_);
  // Aborting the connection wakes every FUSE thread at once; the detached
  // unmount takes the mount away whoever still holds it.
  if (!connection_.empty()) {
    std::ofstream abort("/sys/fs/fuse/connections/" + connection_ + "/abort");
    abort << "1";
  }
  ::umount2(mountpoint_.c_str(), MNT_DETACH);
  if (thread_.joinable()) thread_.join();
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
  ::rmdir(mountpoint_.c_str());
}

void FuseRoot::invalidate(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    invalidations_.push_back(path);
  }
  invalidation_ready_.notify_one();
}

void FuseRoot::run_invalidations() {
  std::unique_lock lock(mutex_);
  for (;;) {
    invalidation_ready_.wait(lock, [&] { return closed_ || !invalidations_.empty(); });
    if (closed_) return;
    std::string path = std::move(invalidations_.front());
    invalidations_.pop_front();
    lock.unlock();
    fuse_invalidate_path(fuse_, path.c_str());
    lock.lock();
  }
}

FuseRoot::Answer FuseRoot::bridge(const std::string& op, const Json& args) {
  std::string text;
  try {
    text = args.dump();
  } catch (const Json::exception&) {
    return std::unexpected(EINVAL);  // a name that is not UTF-8
  }
  return bridge_text(op, std::move(text));
}

FuseRoot::Answer FuseRoot::bridge_text(const std::string& op, std::string args) {
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(EIO);
    pending_.insert(pending);
  }
  auto done = [pending](protocol::JsBridgeResultResponse answer) {
    std::lock_guard lock(pending->mutex);
    if (!pending->answer) pending->answer = std::move(answer);
    pending->ready.notify_all();
  };
  // The root may be gone by the time the loop runs this: then it does nothing.
  loop_.post([call = std::weak_ptr<Call>(call_), done, op, args = std::move(args)]() mutable {
    if (auto live = call.lock()) (*live)(op, std::move(args), done);
  });
  protocol::JsBridgeResultResponse answer;
  {
    std::unique_lock lock(pending->mutex);
    pending->ready.wait(lock, [&] { return pending->answer.has_value(); });
    answer = std::move(*pending->answer);
  }
  {
    std::lock_guard lock(mutex_);
    pending_.erase(pending);
  }
  if (answer.error) return std::unexpected(errno_of(*answer.error));
  if (!answer.result) return Json();
  const std::string& r = *answer.result;
  // File content (Base64) needs no parser.
  if (r.size() >= 2 && r.front() == '"' && r.find('\\') == std::string::npos)
    return Json(r.substr(1, r.size() - 2));
  auto value = Json::parse(r, nullptr, false);
  if (value.is_discarded()) return std::unexpected(EIO);
  return value;
}

}  // namespace korvane::devsidecar
