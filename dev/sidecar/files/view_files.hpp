// The file calls of a host-served root as its guest sees the root: the
// store's files with the view's entries beside them. What the sandbox
// supplies from this machine (/usr and its links, the read-only binds) is
// read from here and refuses changes as the guest's mounts do (EROFS); the
// image's directories (/workspace, /root, ...) exist before the store holds
// them and are stored once something is made in them; the sandbox's other
// mount points (/proc, /dev) are empty directories here.
#pragma once

#include <map>
#include <string>

#include "files/file_calls.hpp"
#include "files/guest_fs.hpp"
#include "files/vm_view.hpp"

namespace korvane::devsidecar {

class ViewFiles final : public FileBackend {
 public:
  ViewFiles(FileBackend& store, const VmView& view) : store_(store), view_(view) {}

  bool read_only() const override { return store_.read_only(); }

  Step<FileContent> read_file(std::string path) override;
  Step<void> write_file(std::string path, FileContent content, std::optional<std::uint32_t> mode) override;
  Step<FileContent> pread(std::string path, std::uint64_t offset, std::uint64_t len) override;
  Step<void> pwrite(std::string path, FileContent content, std::uint64_t offset) override;
  Step<void> truncate(std::string path, std::uint64_t len) override;
  Step<void> make_dir(std::string path, std::optional<std::uint32_t> mode, bool parents) override;
  Step<bool> exists(std::string path) override;
  Step<Stat> stat(std::string path, bool follow) override;
  Step<std::vector<ListedEntry>> list(std::string dir) override;
  Step<void> remove(std::string path, bool directory) override;
  Step<void> rename(std::string from, std::string to) override;
  Step<void> link(std::string from, std::string to) override;
  Step<void> symlink(std::string target, std::string path) override;
  Step<std::string> read_link(std::string path) override;
  Step<std::string> realpath(std::string path) override;
  Step<void> chmod(std::string path, std::uint32_t permissions) override;
  Step<void> chown(std::string path, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) override;
  Step<void> utimes(std::string path, std::optional<std::uint64_t> atime_ms,
                    std::optional<std::uint64_t> mtime_ms) override;

  protocol::RejectedResponse rejection(std::string text, const protocol::GuestFilesystemCallRequest& r) const override {
    return store_.rejection(std::move(text), r);
  }

  // Where a guest path lies.
  struct Place {
    enum class Kind {
      Store,  // the store's, `entry` set where the image shows a directory there
      Host,   // below a mount of this machine: `host` serves `path`
      Shown,  // at or below a mount point with nothing of this machine behind it
    };
    Kind kind = Kind::Store;
    std::string path;  // the guest path with the view's links resolved, or the host's
    std::string guest;
    const ShownEntry* entry = nullptr;  // the view's entry at `guest`
    FileBackend* host = nullptr;
    std::string top;  // the guest path of the mount `host` serves
  };

 private:
  Place locate(const std::string& path, bool follow_last);
  // The image's directories above `path`, stored.
  files::Task<FsResult<void>> make_room(std::string path);
  // An image directory at `path` stored, so that it can be changed.
  files::Task<FsResult<void>> settle(const Place& at);
  // Where an attribute of `path` can change: the store's, an image directory stored.
  files::Task<FsResult<Place>> changeable(std::string path);

  FileBackend& store_;
  const VmView& view_;
  std::map<std::string, HostFiles> hosts_;  // by host directory
};

}  // namespace korvane::devsidecar
