// One VM's sandbox: a long-lived bubblewrap process with its own user, PID,
// network, IPC and UTS namespaces, `/` the VM's root, this machine's /usr
// bound read-only, and our init as pid 1, which starts the guest processes.
// Dropping the sandbox ends every process in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop/event_loop.hpp"
#include "loop/unique_fd.hpp"
#include "sandbox/confine.hpp"
#include "sandbox/vm_limits.hpp"

namespace korvane::devsidecar {

struct SandboxConfig {
  std::string root;  // the host directory (or mount) that becomes `/`
  bool read_only = false;  // then processes can change nothing in it
  std::string bwrap;  // the bubblewrap program
  std::string init;   // korvane-sandbox-init
  // Host directories seen read-only in the sandbox: (host path, guest path),
  // mounted last (a guest path under /tmp leaves the root untouched).
  std::vector<std::pair<std::string, std::string>> read_only_binds{};
  // Directories of the root made mount points of their own, so that no
  // process can rename them away (and what is bound below them with them).
  std::vector<std::string> pinned_dirs{};
  // The host ids the guest's root runs as, when this sidecar is root (its
  // own otherwise). The sandbox then sees what it binds through a staging
  // mount namespace, and `idmap_root` shows a root of host root's files as
  // the guest's own.
  std::optional<std::pair<uid_t, gid_t>> guest_ids{};
  bool idmap_root = false;
  VmLimits limits{};
  bool tmp_in_root = false;  // /tmp is the root's own, not a tmpfs of the sandbox
};

// What a new process runs. `pty` asks for a new terminal of cols x rows in
// place of the three pipes: the process leads a new session with it as its
// controlling terminal, and the sidecar holds the terminal's other side.
struct SpawnSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "K=V", the whole environment
  std::string cwd;
  struct Size {
    std::uint16_t cols = 80, rows = 24;
  };
  std::optional<Size> pty;
};

struct Spawned {
  std::int32_t pid = 0;      // as the sandbox sees it
  std::vector<UniqueFd> fds;  // stdin (write end), stdout, stderr (read ends); one for a pty
};

struct SpawnError {
  int code = 0;  // errno
  std::string message;
};

// One process as the sandbox's /proc shows it.
struct GuestProcessInfo {
  std::uint32_t pid = 0, ppid = 0, pgid = 0, sid = 0;
  char state = '?';
  std::string cwd;
  std::vector<std::string> args;
};

class Sandbox {
 public:
  struct Callbacks {
    std::function<void(std::uint64_t tag, std::int32_t exit_code)> exited;
    std::function<void()> lost;  // the sandbox ended by itself
  };
  using SpawnDone = std::function<void(std::expected<Spawned, SpawnError>)>;
  using SnapshotDone = std::function<void(std::vector<GuestProcessInfo>)>;
  using SocketDone = std::function<void(std::expected<UniqueFd, SpawnError>)>;

  static std::expected<std::unique_ptr<Sandbox>, std::string> start(EventLoop& loop, const SandboxConfig& config,
                                                                     Callbacks callbacks);
  ~Sandbox();  // kills the sandbox and reaps bubblewrap
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Starts a process; `tag` names it in its exit report.
  void spawn(std::uint64_t tag, const SpawnSpec& spec, SpawnDone done);
  // Sends `signo` to the process group of a process this sandbox started.
  void signal(std::int32_t pid, int signo);
  void snapshot(SnapshotDone done);
  // A socket in the sandbox's network namespace (its loopback is the guest's).
  void socket_inside(int domain, int type, SocketDone done);

  pid_t bwrap_pid() const { return bwrap_; }

 private:
  Sandbox(EventLoop& loop, Callbacks callbacks) : loop_(loop), callbacks_(std::move(callbacks)) {}
  void on_control();
  void on_stderr();
  void end(bool killed);
  std::expected<UniqueFd, SpawnError> make_socket(int domain, int type);

  EventLoop& loop_;
  Callbacks callbacks_;
  UniqueFd control_;
  UniqueFd stderr_;  // bubblewrap's messages, passed on to ours
  pid_t bwrap_ = -1;
  UniqueFd netns_;  // the guest's network namespace, once the init is up
  VmCgroup cgroup_;  // goes after bubblewrap has been reaped
  bool ended_ = false;
  std::map<std::uint64_t, SpawnDone> spawning_;
  std::map<std::uint64_t, SnapshotDone> snapshots_;
  std::uint64_t next_snapshot_ = 1;
  std::deque<std::tuple<int, int, SocketDone>> sockets_;  // waiting for the init
};

}  // namespace korvane::devsidecar
