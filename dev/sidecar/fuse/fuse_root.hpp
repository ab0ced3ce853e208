// A VM's host-served root as a FUSE mount, so guest processes see the same
// files as the file actions: every operation is a JS bridge call. FUSE runs
// on threads of its own; a call is posted to the sidecar's loop (which owns
// the connection to the host) and its thread waits for the answer, so the
// loop never waits for FUSE.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/vm_view.hpp"
#include "loop/event_loop.hpp"
#include "sidecar-protocol/events.hpp"

struct fuse;

namespace korvane::devsidecar {

class FuseRoot {
 public:
  // Makes one bridge call; runs on the loop, answers through `done`.
  using Call = std::function<void(std::string op, std::string args,
                                  std::function<void(protocol::JsBridgeResultResponse)> done)>;
  // A call's value, or the failure's errno.
  using Answer = std::expected<nlohmann::json, int>;

  struct Options {
    std::size_t max_frame_bytes = 16777216;  // what one bridge call or answer may carry
    bool read_only = false;                  // every change refused with EROFS
    std::uint64_t max_filesystem_bytes = 0;  // file bytes the store may hold (0: no limit), else ENOSPC
    VmView view;                             // what the root shows beyond its store
    // The host id the guest's root runs as, which trades places with id 0
    // in what the store says (so the store's root files are the guest's own); 0: none.
    std::uint32_t guest_owner = 0;
  };
  // Any root refuses changes under /etc/korvane, as the file actions do.
  static std::expected<std::unique_ptr<FuseRoot>, std::string> mount(const std::string& mountpoint, EventLoop& loop,
                                                                      Call call, Options options);
  ~FuseRoot();  // fails the calls in flight, unmounts, stops the threads
  FuseRoot(const FuseRoot&) = delete;
  FuseRoot& operator=(const FuseRoot&) = delete;

  const std::string& mountpoint() const { return mountpoint_; }
  bool read_only() const { return options_.read_only; }
  const Options& options() const { return options_; }
  // The id as the kernel sees it for the store's (and back: the same swap).
  std::uint64_t owner(std::uint64_t id) const {
    const std::uint64_t guest = options_.guest_owner;
    return id == 0 ? guest : id == guest ? 0 : id;
  }
  std::size_t read_window() const { return read_window_; }
  // The largest file a process can write: what one write-back can carry.
  std::uint64_t file_limit() const { return file_limit_; }
  // Drops what the kernel caches of `path` (changed by a file action).
  void invalidate(const std::string& path);
  // Runs `go` on the loop once what processes wrote before now is in the
  // store, so that a file action sees it (called on the loop).
  void before_action(std::function<void()> go);

  // Used by the FUSE operations, on FUSE threads.
  Answer bridge(const std::string& op, const nlohmann::json& args);
  Answer bridge_text(const std::string& op, std::string args);
  struct Handle;
  // Open files, for write-backs that a file action waits for.
  void opened(std::shared_ptr<Handle> h);
  void closed(Handle* h);
  std::vector<std::shared_ptr<Handle>> open_handles();
  void dirty_changed(int delta) { dirty_handles_ += delta; }
  // Room for `extra` more file bytes under the filesystem limit (counted
  // against the handle until its write-back), or ENOSPC.
  int reserve(Handle& h, std::uint64_t extra);
  void stored(Handle& h, std::int64_t size_change);  // after a write-back
  void release_reserve(Handle& h);
  void forget_usage();  // after a change whose size effect is not known here
  std::mutex& write_back_mutex() { return write_back_; }

 private:
  struct Pending;
  FuseRoot(std::string mountpoint, EventLoop& loop, Call call);
  void run_jobs();
  std::optional<std::uint64_t> usage();

  std::string mountpoint_;
  Options options_;
  std::size_t read_window_ = 1 << 20;
  std::uint64_t file_limit_ = 0;
  EventLoop& loop_;
  std::shared_ptr<Call> call_;
  ::fuse* fuse_ = nullptr;
  std::string connection_;  // the fusectl name of the connection
  std::thread thread_;

  std::mutex mutex_;
  bool closed_ = false;
  std::set<std::shared_ptr<Pending>> pending_;
  std::map<Handle*, std::shared_ptr<Handle>> handles_;
  std::atomic<int> dirty_handles_{0};
  std::optional<std::uint64_t> usage_;  // file bytes in the store, when known
  std::uint64_t reserved_ = 0;          // written, not yet stored
  std::mutex write_back_;               // one write-back at a time: each holds a whole file
  // Invalidations and the write-backs file actions wait for run on a thread
  // of their own: the kernel may wait on a FUSE read that waits on the loop.
  struct Job {
    std::string invalidate;     // a path, or
    std::function<void()> go;   // a file action to start once written back
  };
  std::deque<Job> jobs_;
  std::condition_variable job_ready_;
  std::thread worker_;
};

}  // namespace korvane::devsidecar
