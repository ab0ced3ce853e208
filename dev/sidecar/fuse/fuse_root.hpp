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
#include <deque>

#include <nlohmann/json.hpp>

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

  // `max_frame_bytes` bounds what one bridge answer may carry. A
  // `read_only` root refuses every change with EROFS; any root refuses
  // changes under /etc/korvane, as the file actions do. `guest_owner`: the
  // host id the guest's root runs as, which trades places with id 0 in what
  // the store says (so the store's root files are the guest's own); 0: none.
  static std::expected<std::unique_ptr<FuseRoot>, std::string> mount(const std::string& mountpoint, EventLoop& loop,
                                                                      Call call, std::size_t max_frame_bytes,
                                                                      bool read_only = false,
                                                                      std::uint32_t guest_owner = 0);
  ~FuseRoot();  // fails the calls in flight, unmounts, stops the threads
  FuseRoot(const FuseRoot&) = delete;
  FuseRoot& operator=(const FuseRoot&) = delete;

  const std::string& mountpoint() const { return mountpoint_; }
  bool read_only() const { return read_only_; }
  // The id as the kernel sees it for the store's (and back: the same swap).
  std::uint64_t owner(std::uint64_t id) const { return id == 0 ? guest_owner_ : id == guest_owner_ ? 0 : id; }
  std::size_t read_window() const { return read_window_; }
  // Drops what the kernel caches of `path` (changed by a file action).
  void invalidate(const std::string& path);

  // Used by the FUSE operations, on FUSE threads.
  Answer bridge(const std::string& op, const nlohmann::json& args);
  Answer bridge_text(const std::string& op, std::string args);

 private:
  struct Pending;
  FuseRoot(std::string mountpoint, EventLoop& loop, Call call);
  void run_invalidations();

  std::string mountpoint_;
  std::size_t read_window_ = 1 << 20;
  bool read_only_ = false;
  std::uint32_t guest_owner_ = 0;
  EventLoop& loop_;
  std::shared_ptr<Call> call_;
  ::fuse* fuse_ = nullptr;
  std::string connection_;  // the fusectl name of the connection
  std::thread thread_;

  std::mutex mutex_;
  bool closed_ = false;
  std::set<std::shared_ptr<Pending>> pending_;
  // Invalidations go through a thread of their own: the kernel may wait on
  // a FUSE read that waits on the loop.
  std::deque<std::string> invalidations_;
  std::condition_variable invalidation_ready_;
  std::thread invalidator_;
};

}  // namespace korvane::devsidecar
