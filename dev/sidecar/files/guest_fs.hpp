// The guest file system of the development sidecar: each VM owns a directory
// of this machine, and every path of a guest call is resolved beneath it
// (openat2 with RESOLVE_IN_ROOT), so neither ".." nor a symlink leads out.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "files/file_calls.hpp"
#include "sidecar-protocol/frames.hpp"

namespace korvane::devsidecar {

class GuestRoot;

// The VM directories of one sidecar, under a base directory
// ($KORVANE_DEV_SIDECAR_VM_DIR, else a new one in the temporary directory).
class GuestVms {
 public:
  GuestVms();
  ~GuestVms();  // removes every VM directory and a base directory it made

  // False (and `error` set) when the directory cannot be made.
  bool create(const std::string& vm_id, std::string& error);
  void dispose(const std::string& vm_id);
  GuestRoot* find(const std::string& vm_id);
  // The host directory of a VM's files ("" when there is none), and the
  // directory that holds them all.
  std::string directory(const std::string& vm_id) const;
  const std::string& base() const { return base_; }

 private:
  std::string base_;
  bool made_base_ = false;
  int owner_lock_ = -1;  // held while this sidecar lives (see the sweep)
  std::map<std::string, std::unique_ptr<GuestRoot>> roots_;
};

// One guest file-system call: the result, or a rejection naming the errno.
protocol::ResponsePayload guest_fs_call(GuestRoot& root, const protocol::GuestFilesystemCallRequest& request);

// The file primitives beneath a directory of this machine (none when it
// cannot be opened); paths resolve beneath it as in a VM's own directory.
class HostFiles {
 public:
  explicit HostFiles(const std::string& dir);
  ~HostFiles();
  HostFiles(HostFiles&&) noexcept;
  FileBackend* files();

 private:
  struct Opened;
  std::unique_ptr<Opened> opened_;
};

}  // namespace korvane::devsidecar
