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

#include "files/file_calls.hpp"
#include "util/base64.hpp"

namespace korvane::devsidecar {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxRead = 1 << 20;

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

// The sandbox's and the image's entries that the store does not hold.
const ShownEntry* shown(const char* path) { return self().options().view.find(path); }

void fill_shown(const ShownEntry& e, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = e.mode;
  st->st_nlink = S_ISDIR(e.mode) ? 2 : 1;
  // The image's root owns them, as it would own them once stored.
  st->st_uid = static_cast<uid_t>(self().owner(0));
  st->st_gid = static_cast<gid_t>(self().owner(0));
  st->st_size = static_cast<off_t>(e.target.size());
  st->st_blksize = 4096;
}

// A change of `path` that the root refuses: every change of a read-only
// root, and those at or below /etc/korvane (the VM's own configuration).
// A rename also may not move a directory holding /etc/korvane, nor put
// another in its place.
constexpr std::string_view kProtected = "/etc/korvane";
bool refused(const char* path) { return self().read_only() || at_or_below(path, kProtected); }
bool refused_move(const char* path) { return refused(path) || at_or_below(kProtected, path); }

// Makes the image's directories above `path` that the store does not hold
// yet, so that `path` can be made; a mount point's own directory takes
// nothing (EROFS), as the sandbox's.
int make_room(const char* path) {
  const VmView& view = self().options().view;
  const std::string_view p(path);
  const std::string parent(p.substr(0, std::max<std::size_t>(p.rfind('/'), 1)));
  if (const auto* up = view.find(parent); up && up->kind == ShownEntry::Kind::Mount) return -EROFS;
  for (const auto* dir : view.implicit_above(path)) {
    auto r = self().bridge("createDir", {{"path", dir->path}, {"mode", dir->mode}});
    if (!r && r.error() != EEXIST) return -r.error();
  }
  return 0;
}

}  // namespace

// An open file. What a process writes is kept as the ranges it wrote (an
// O_APPEND handle's as bytes for the end) and stored at flush, close or
// when a file action waits for it: read again from the store, patched with
// those ranges and written whole, since the store replaces files whole.
struct FuseRoot::Handle {
  std::string path;  // its name now
  bool writable = false;
  bool append = false;
  std::map<std::uint64_t, std::string> ranges;  // disjoint, by offset
  std::string appended;
  std::uint64_t dirty_bytes = 0;
  std::uint64_t stored_size = 0;  // the store's size as last seen
  std::uint64_t reserved = 0;     // counted against the filesystem limit
  int error = 0;                  // a failed write-back that no close reported yet
  off_t window_start = 0;         // read-only: the last window read
  std::string window;
  std::mutex mutex;

  bool dirty() const { return !ranges.empty() || !appended.empty(); }
  std::uint64_t end() const {
    std::uint64_t e = stored_size + appended.size();
    if (!ranges.empty()) e = std::max(e, ranges.rbegin()->first + ranges.rbegin()->second.size());
    return e;
  }
};

namespace {

using Handle = FuseRoot::Handle;

Handle* handle_of(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

// Ranges grow to at most this, so that memory for a file's writes stays
// near its size (no doubling of one large buffer).
constexpr std::size_t kRangeChunk = 1 << 20;

// Records `data` at `off`: bytes already held are overwritten in place, gaps
// extend the range before them or become ranges of their own.
void put_range(Handle& h, std::uint64_t off, std::string_view data) {
  const std::uint64_t end = off + data.size();
  auto it = h.ranges.upper_bound(off);
  if (it != h.ranges.begin()) --it;
  std::uint64_t pos = off;
  while (pos < end) {
    if (it != h.ranges.end() && it->first + it->second.size() <= pos) ++it;
    if (it != h.ranges.end() && it->first <= pos) {  // overwrite what is held
      const std::size_t n = std::min<std::uint64_t>(end, it->first + it->second.size()) - pos;
      std::memcpy(it->second.data() + (pos - it->first), data.data() + (pos - off), n);
      pos += n;
      ++it;
      continue;
    }
    const std::uint64_t gap_end = it == h.ranges.end() ? end : std::min(end, it->first);
    std::size_t n = gap_end - pos;
    auto before = it == h.ranges.begin() ? h.ranges.end() : std::prev(it);
    if (before != h.ranges.end() && before->first + before->second.size() == pos && before->second.size() < kRangeChunk) {
      n = std::min<std::size_t>(n, kRangeChunk - before->second.size());
      before->second.append(data.data() + (pos - off), n);
    } else {
      n = std::min(n, kRangeChunk);
      h.ranges.emplace_hint(it, pos, std::string(data.data() + (pos - off), n));
    }
    h.dirty_bytes += n;
    pos += n;
    it = h.ranges.upper_bound(pos - 1);
    if (it != h.ranges.begin()) --it;
  }
}

void mark_clean(FuseRoot& root, Handle& h) {
  if (!h.dirty()) return;
  h.ranges.clear();
  std::string().swap(h.appended);
  h.dirty_bytes = 0;
  root.dirty_changed(-1);
}

// The failure that a retry may mend: the store's engine failed (its texts
// then carry no errno word), not the store's own refusal.
bool transient(int error) { return error == EIO; }

// Stores what `h` holds (its lock held). On a failure that stays, what it
// held is dropped: the failure is reported once and never undone later.
int write_back(FuseRoot& root, Handle& h) {
  if (!h.dirty()) return 0;
  std::lock_guard one(root.write_back_mutex());
  auto st = root.bridge("lstat", {{"path", h.path}});
  if (!st && st.error() == ENOENT) {  // removed meanwhile: its writes go with it
    root.release_reserve(h);
    mark_clean(root, h);
    return 0;
  }
  if (!st || !st->is_object()) {
    root.release_reserve(h);
    mark_clean(root, h);
    return st ? EIO : st.error();
  }
  const std::uint64_t size = number(*st, "size");
  const auto mode = static_cast<std::uint32_t>(number(*st, "mode"));
  std::uint64_t end = size;
  if (!h.ranges.empty()) end = std::max<std::uint64_t>(end, h.ranges.rbegin()->first + h.ranges.rbegin()->second.size());
  end += h.appended.size();
  if (end > root.file_limit()) {
    root.release_reserve(h);
    mark_clean(root, h);
    return EFBIG;
  }
  // The new content goes straight into the call's text as Base64: the
  // store's bytes that no write covers read a window at a time, then the
  // written ranges, then what was appended. Nothing holds the file twice.
  auto build = [&]() -> std::expected<std::string, int> {
    std::string args = Json{{"path", h.path}, {"mode", mode}}.dump();
    args.pop_back();
    args += ",\"content\":\"";
    const std::size_t head = args.size();
    args.resize(head + util::base64_encoded_size(end) + 2);
    char* out = args.data() + head;
    std::string carry;  // bytes short of a group of three
    auto feed = [&](std::string_view bytes) {
      if (!carry.empty()) {
        const std::size_t take = std::min(bytes.size(), 3 - carry.size());
        carry.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (carry.size() < 3) return;
        util::base64_encode_into(std::span(reinterpret_cast<const std::uint8_t*>(carry.data()), 3), out);
        out += 4;
        carry.clear();
      }
      const std::size_t whole = bytes.size() / 3 * 3;
      util::base64_encode_into(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), whole), out);
      out += whole / 3 * 4;
      carry.assign(bytes.substr(whole));
    };
    constexpr std::uint64_t kWindow = 1 << 20;
    auto feed_store = [&](std::uint64_t from, std::uint64_t to) -> int {
      for (; from < std::min(to, size); ) {
        const std::uint64_t len = std::min({kWindow, to - from, size - from});
        auto r = root.bridge("pread", {{"path", h.path}, {"offset", from}, {"len", len}});
        int error = r ? (r->is_string() ? 0 : EIO) : r.error();
        std::string bytes = error ? std::string() : decode(r->get_ref<const std::string&>(), error);
        if (error) return error;
        if (bytes.size() != len) return EAGAIN;  // changed while read: read again
        feed(bytes);
        from += len;
      }
      for (std::string zeros; from < to; from += zeros.size()) {  // a gap past the stored end
        zeros.assign(std::min<std::uint64_t>(kWindow, to - from), '\0');
        feed(zeros);
      }
      return 0;
    };
    int error = 0;
    std::uint64_t pos = 0;
    for (const auto& [off, bytes] : h.ranges) {
      if (off > pos && (error = feed_store(pos, off))) break;
      feed(bytes);
      pos = off + bytes.size();
    }
    if (!error && pos < size) error = feed_store(pos, size);
    if (!error) feed(h.appended);
    if (error) return std::unexpected(error == EAGAIN ? EIO : error);
    if (!carry.empty()) {
      util::base64_encode_into(std::span(reinterpret_cast<const std::uint8_t*>(carry.data()), carry.size()), out);
      out += 4;
    }
    *out++ = '"';
    *out++ = '}';
    return args;
  };
  const std::uint64_t final_size = end;
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Built again for a retry, onto the store's content of then.
    auto args = build();
    if (!args) {
      error = args.error();
      break;
    }
    auto r = root.bridge_text("writeFile", std::move(*args));
    error = r ? 0 : r.error();
    if (!error || !transient(error)) break;
  }
  mark_clean(root, h);
  if (error) {
    root.release_reserve(h);
    return error;
  }
  root.stored(h, static_cast<std::int64_t>(final_size) - static_cast<std::int64_t>(size));
  // Another writer changed the file since the kernel last saw it.
  if (size != h.stored_size) root.invalidate(h.path);
  h.stored_size = final_size;
  return 0;
}

// A handle's write-back for a close or fsync: reports one that stays, or an
// earlier one made for a file action.
int settle(Handle& h) {
  int error = write_back(self(), h);
  if (!error) error = std::exchange(h.error, 0);
  return -error;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  auto r = self().bridge("lstat", {{"path", path}});
  if (!r) {
    const auto* e = r.error() == ENOENT ? shown(path) : nullptr;
    if (!e) return -r.error();
    fill_shown(*e, st);
    return 0;
  }
  if (!r->is_object()) return -EIO;
  fill_stat(*r, st);
  if (!S_ISREG(st->st_mode)) return 0;
  // What is written and not yet stored counts.
  std::vector<std::shared_ptr<Handle>> open;
  if (fi && handle_of(fi)) open.push_back(std::shared_ptr<Handle>(std::shared_ptr<Handle>(), handle_of(fi)));
  else open = self().open_handles();
  for (const auto& h : open) {
    std::lock_guard lock(h->mutex);
    if (h->writable && h->path == path) st->st_size = std::max<off_t>(st->st_size, static_cast<off_t>(h->end()));
  }
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  auto r = self().bridge("readDirWithTypes", {{"path", path}});
  const auto* dir = shown(path);
  if (!r && !(r.error() == ENOENT && dir)) return -r.error();
  if (r && !r->is_array()) return -EIO;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  std::set<std::string> names;
  if (r)
    for (const auto& item : *r) {
      if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
      names.insert(item["name"].get<std::string>());
    }
  for (const auto* e : self().options().view.children(path)) names.insert(e->path.substr(e->path.rfind('/') + 1));
  for (const auto& name : names) fill(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int open_handle(const char* path, fuse_file_info* fi, bool created, std::uint32_t mode) {
  auto h = std::make_shared<Handle>();
  h->path = path;
  h->writable = (fi->flags & O_ACCMODE) != O_RDONLY;
  h->append = (fi->flags & O_APPEND) != 0;
  if ((h->writable || (fi->flags & O_TRUNC)) && refused(path)) return -EROFS;
  (void)mode;
  if (h->writable && !created) {
    auto st = self().bridge("lstat", {{"path", path}});
    if (!st) return -st.error();
    h->stored_size = number(*st, "size");
    if ((fi->flags & O_TRUNC) && h->stored_size > 0) {
      auto r = self().bridge("truncate", {{"path", path}, {"len", 0}});
      if (!r) return -r.error();
      self().forget_usage();
      h->stored_size = 0;
    }
  }
  Handle* raw = h.get();
  self().opened(std::move(h));
  fi->fh = reinterpret_cast<std::uint64_t>(raw);
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) { return open_handle(path, fi, false, 0); }

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (refused(path)) return -EROFS;
  if (int room = make_room(path)) return room;
  const std::uint32_t full = S_IFREG | (mode & 07777);
  Json args = {{"path", path}, {"content", ""}, {"mode", full}};
  auto r = self().bridge("createFileExclusive", args);
  // Made by another meanwhile: opened as it is, unless this open was exclusive.
  if (!r && (r.error() != EEXIST || (fi->flags & O_EXCL))) return -r.error();
  return open_handle(path, fi, r.has_value(), full);
}

int op_read(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  Handle& h = *handle_of(fi);
  std::lock_guard lock(h.mutex);
  if (h.writable) {
    h.path = path;
    const auto from = static_cast<std::uint64_t>(off);
    if (from >= h.end()) return 0;
    const std::size_t n = std::min<std::uint64_t>(size, h.end() - from);
    std::memset(buf, 0, n);
    if (from < h.stored_size) {
      Json args = {{"path", path}, {"offset", off}, {"len", std::min<std::uint64_t>(n, h.stored_size - from)}};
      auto r = self().bridge("pread", args);
      if (!r) return -r.error();
      if (!r->is_string()) return -EIO;
      int error = 0;
      const std::string bytes = decode(r->get_ref<const std::string&>(), error);
      if (error) return -error;
      std::memcpy(buf, bytes.data(), std::min(n, bytes.size()));
    }
    auto overlay = [&](std::uint64_t at, std::string_view bytes) {
      const std::uint64_t lo = std::max(at, from), hi = std::min<std::uint64_t>(at + bytes.size(), from + n);
      if (lo < hi) std::memcpy(buf + (lo - from), bytes.data() + (lo - at), hi - lo);
    };
    for (const auto& [at, bytes] : h.ranges) overlay(at, bytes);
    overlay(h.stored_size, h.appended);
    return static_cast<int>(n);
  }
  const bool inside = off >= h.window_start && off + static_cast<off_t>(size) <= h.window_start + static_cast<off_t>(h.window.size());
  if (!inside) {
    // The store reads a whole file for each pread: few, large windows.
    const std::size_t len = std::max(size, self().read_window());
    Json args = {{"path", path}, {"offset", off}, {"len", len}};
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

int op_write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  Handle& h = *handle_of(fi);
  std::lock_guard lock(h.mutex);
  if (!h.writable) return -EBADF;
  h.path = path;
  FuseRoot& root = self();
  // Appends go to the end the store has when they are stored, wherever the
  // kernel thinks that end is.
  const std::uint64_t at = h.append ? h.stored_size + h.appended.size() : static_cast<std::uint64_t>(off);
  // As a file system at its size limit: what fits is written, then EFBIG.
  if (at >= root.file_limit()) return -EFBIG;
  size = std::min<std::uint64_t>(size, root.file_limit() - at);
  const std::uint64_t end = at + size;
  if (end > h.end())
    if (int error = root.reserve(h, end - h.end())) return -error;
  // Memory for unstored writes is bounded: past a file's worth, this
  // handle stores what it holds first.
  if (h.dirty_bytes + size > root.file_limit())
    if (int error = write_back(self(), h)) return -error;
  const bool was_dirty = h.dirty();
  if (h.append) h.appended.append(buf, size);
  else put_range(h, at, std::string_view(buf, size));
  if (!was_dirty) root.dirty_changed(1);
  return static_cast<int>(size);
}

int op_flush(const char* path, fuse_file_info* fi) {
  Handle& h = *handle_of(fi);
  std::lock_guard lock(h.mutex);
  if (h.writable) h.path = path;
  return settle(h);
}

int op_release(const char* path, fuse_file_info* fi) {
  Handle* raw = handle_of(fi);
  {
    std::lock_guard lock(raw->mutex);
    if (path && raw->writable) raw->path = path;
    write_back(self(), *raw);  // only after a failed flush has anything to store: its close was told
    self().release_reserve(*raw);
  }
  self().closed(raw);
  return 0;
}

int op_fsync(const char* path, int, fuse_file_info* fi) { return op_flush(path, fi); }

// A size change through the store, counted against the filesystem limit.
int truncate_to(const char* path, off_t size, Handle* h) {
  if (size < 0) return -EINVAL;
  if (static_cast<std::uint64_t>(size) > self().file_limit()) return -EFBIG;
  if (h)
    if (int error = write_back(self(), *h)) return -error;
  if (self().options().max_filesystem_bytes) {
    auto st = self().bridge("lstat", {{"path", path}});
    if (!st) return -st.error();
    const std::uint64_t now = number(*st, "size");
    Handle scratch;
    if (static_cast<std::uint64_t>(size) > now)
      if (int error = self().reserve(h ? *h : scratch, static_cast<std::uint64_t>(size) - now)) return -error;
    self().release_reserve(h ? *h : scratch);
  }
  auto r = self().bridge("truncate", {{"path", path}, {"len", size}});
  self().forget_usage();
  if (!r) return -r.error();
  if (h) h->stored_size = static_cast<std::uint64_t>(size);
  return 0;
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (refused(path)) return -EROFS;
  if (fi && handle_of(fi)->writable) {
    Handle& h = *handle_of(fi);
    std::lock_guard lock(h.mutex);
    h.path = path;
    return truncate_to(path, size, &h);
  }
  return truncate_to(path, size, nullptr);
}

// A change of `path` as one bridge call.
int simple(const char* path, const char* op, Json args) {
  if (refused(path)) return -EROFS;
  auto r = self().bridge(op, args);
  return r ? 0 : -r.error();
}

// A change of an entry the store does not hold: the image's directories
// are stored first, the sandbox's are not the store's to change.
int settle_shown(const char* path) {
  const auto* e = shown(path);
  if (!e) return 0;
  auto there = self().bridge("exists", {{"path", path}});
  if (!there) return -there.error();
  if (*there == true) return 0;
  if (e->kind != ShownEntry::Kind::Implicit) return -EROFS;
  if (int room = make_room(path)) return room;
  auto r = self().bridge("createDir", {{"path", e->path}, {"mode", e->mode}});
  return r || r.error() == EEXIST ? 0 : -r.error();
}

int op_mkdir(const char* path, mode_t mode) {
  if (refused(path)) return -EROFS;
  if (shown(path)) return -EEXIST;
  if (int room = make_room(path)) return room;
  return simple(path, "createDir", {{"path", path}, {"mode", S_IFDIR | (mode & 07777)}});
}

// The sandbox's entries and the image's unstored ones are no store rows to remove.
int removal(const char* path, const char* op) {
  if (refused(path)) return -EROFS;
  auto r = self().bridge(op, {{"path", path}});
  if (!r && r.error() == ENOENT && shown(path)) return -EBUSY;
  self().forget_usage();
  return r ? 0 : -r.error();
}
int op_unlink(const char* path) { return removal(path, "removeFile"); }
int op_rmdir(const char* path) { return removal(path, "removeDir"); }

int op_symlink(const char* target, const char* path) {
  if (refused(path)) return -EROFS;
  if (shown(path)) return -EEXIST;
  if (int room = make_room(path)) return room;
  return simple(path, "symlink", {{"target", target}, {"path", path}});
}

int op_link(const char* from, const char* to) {
  // A second name of a protected file would let it be changed from outside.
  if (refused(from)) return -EROFS;
  if (refused(to)) return -EROFS;
  if (shown(to)) return -EEXIST;
  if (int room = make_room(to)) return room;
  self().forget_usage();  // the store copies the content
  return simple(to, "link", {{"oldPath", from}, {"newPath", to}});
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if (refused_move(from) || refused_move(to)) return -EROFS;
  if (shown(to) || shown(from)) {
    auto there = self().bridge("exists", {{"path", shown(to) ? to : from}});
    if (!there) return -there.error();
    if (*there != true) return -EBUSY;  // a mount point, or a directory the image has
  }
  if (flags & RENAME_NOREPLACE) {
    auto there = self().bridge("exists", {{"path", to}});
    if (!there) return -there.error();
    if (*there == true) return -EEXIST;
  }
  if (int room = make_room(to)) return room;
  int result = simple(to, "rename", {{"oldPath", from}, {"newPath", to}});
  if (result == 0) {
    self().forget_usage();
    // Open files keep their names: what they store goes to the new one.
    for (const auto& h : self().open_handles()) {
      std::lock_guard lock(h->mutex);
      if (at_or_below(h->path, from)) h->path = to + h->path.substr(std::strlen(from));
    }
  }
  return result;
}

int op_readlink(const char* path, char* buf, size_t size) {
  auto r = self().bridge("readLink", {{"path", path}});
  if (!r && r.error() == ENOENT)
    if (const auto* e = shown(path); e && !e->target.empty()) r = Json(e->target);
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
  if (int e = settle_shown(path)) return e;
  auto st = self().bridge("lstat", {{"path", path}});
  if (!st) return -st.error();
  const auto full = (static_cast<std::uint32_t>(number(*st, "mode")) & ~07777u) | (mode & 07777u);
  return simple(path, "chmod", {{"path", path}, {"mode", full}});
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  if (refused(path)) return -EROFS;
  if (int e = settle_shown(path)) return e;
  auto st = self().bridge("lstat", {{"path", path}});
  if (!st) return -st.error();
  const auto keep = [](auto given, std::uint64_t old) {
    return given == static_cast<decltype(given)>(-1) ? old : self().owner(given);
  };
  return simple(path, "chown", {{"path", path}, {"uid", keep(uid, number(*st, "uid"))}, {"gid", keep(gid, number(*st, "gid"))}});
}

int op_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  if (refused(path)) return -EROFS;
  if (int e = settle_shown(path)) return e;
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
  if (const auto limit = self().options().max_filesystem_bytes) {
    st->f_blocks = limit / 4096;
    Handle none;
    st->f_bfree = st->f_bavail = self().reserve(none, 0) == 0 ? st->f_blocks : 0;
  }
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
                                                                      Call call, Options options) {
  ::mkdir(mountpoint.c_str(), 0755);
  auto root = std::unique_ptr<FuseRoot>(new FuseRoot(mountpoint, loop, std::move(call)));
  const std::size_t max_frame_bytes = options.max_frame_bytes;
  const bool read_only = options.read_only;
  root->options_ = std::move(options);
  // A write-back carries the whole file as Base64 in one frame; the store
  // refuses files above 256 MiB whatever the frame.
  root->file_limit_ = std::min<std::uint64_t>(max_frame_bytes > (1u << 16) ? (max_frame_bytes - (1u << 16)) / 4 * 3 : 0,
                                              std::uint64_t{256} << 20);
  // What one answer can carry as Base64 in a frame, up to 8 MiB.
  root->read_window_ = std::clamp<std::size_t>(max_frame_bytes / 4 * 3, 2 * 65536, (8u << 20) + 65536) - 65536;
  // A read-only root is also read-only to the kernel, which then refuses
  // changes before they reach us.
  const std::string mount_options = std::string("allow_other,default_permissions,fsname=korvane,subtype=korvane,max_read=1048576") +
                              (read_only ? ",ro" : "");
  const char* argv[] = {"korvane-dev-sidecar", "-o", mount_options.c_str(), nullptr};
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
  root->worker_ = std::thread([r = root.get()] { r->run_jobs(); });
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
  job_ready_.notify_all();
  if (worker_.joinable()) worker_.join();
  // File actions still waiting start anyway: the VM is going.
  for (auto& job : jobs_)
    if (job.go) loop_.post(std::move(job.go));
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
    usage_.reset();  // a file action may have changed what the store holds
    jobs_.push_back({path, {}});
  }
  job_ready_.notify_one();
}

void FuseRoot::before_action(std::function<void()> go) {
  if (dirty_handles_ == 0) return go();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return go();
    jobs_.push_back({{}, std::move(go)});
  }
  job_ready_.notify_one();
}

void FuseRoot::run_jobs() {
  std::unique_lock lock(mutex_);
  for (;;) {
    job_ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (closed_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    if (job.go) {
      for (const auto& h : open_handles()) {
        std::lock_guard one(h->mutex);
        if (int error = write_back(*this, *h)) h->error = error;  // the next close reports it
      }
      loop_.post(std::move(job.go));
    } else {
      fuse_invalidate_path(fuse_, job.invalidate.c_str());
    }
    lock.lock();
  }
}

void FuseRoot::opened(std::shared_ptr<Handle> h) {
  std::lock_guard lock(mutex_);
  handles_.emplace(h.get(), std::move(h));
}

void FuseRoot::closed(Handle* h) {
  std::shared_ptr<Handle> last;  // freed outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = handles_.find(h); it != handles_.end()) {
    last = std::move(it->second);
    handles_.erase(it);
  }
}

std::vector<std::shared_ptr<FuseRoot::Handle>> FuseRoot::open_handles() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Handle>> out;
  for (auto& [raw, h] : handles_) out.push_back(h);
  return out;
}

// File bytes in the store: counted once, by a walk, then kept up to date by
// the write-backs until a change whose effect is not known here.
std::optional<std::uint64_t> FuseRoot::usage() {
  {
    std::lock_guard lock(mutex_);
    if (usage_) return usage_;
  }
  std::uint64_t total = 0;
  std::vector<std::string> dirs{"/"};
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    auto listing = bridge("readDirWithTypes", {{"path", dir}});
    if (!listing || !listing->is_array()) return std::nullopt;
    for (const auto& item : *listing) {
      if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
      const std::string path = (dir == "/" ? "/" : dir + "/") + item["name"].get<std::string>();
      if (item.value("isDirectory", false)) dirs.push_back(path);
      else if (!item.value("isSymbolicLink", false))
        if (auto st = bridge("lstat", {{"path", path}}); st && st->is_object()) total += number(*st, "size");
    }
  }
  std::lock_guard lock(mutex_);
  usage_ = total;
  return usage_;
}

int FuseRoot::reserve(Handle& h, std::uint64_t extra) {
  const auto limit = options_.max_filesystem_bytes;
  if (!limit) return 0;
  auto used = usage();
  if (!used) return EIO;
  std::lock_guard lock(mutex_);
  if (*used + reserved_ + extra > limit || (extra == 0 && *used + reserved_ >= limit)) return ENOSPC;
  reserved_ += extra;
  h.reserved += extra;
  return 0;
}

void FuseRoot::stored(Handle& h, std::int64_t size_change) {
  std::lock_guard lock(mutex_);
  if (usage_) usage_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(*usage_) + size_change));
  reserved_ -= std::exchange(h.reserved, 0);
}

void FuseRoot::release_reserve(Handle& h) {
  std::lock_guard lock(mutex_);
  reserved_ -= std::exchange(h.reserved, 0);
}

void FuseRoot::forget_usage() {
  std::lock_guard lock(mutex_);
  usage_.reset();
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
  if (answer.error) return std::unexpected(errno_named(*answer.error));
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
