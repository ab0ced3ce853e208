// What keeps a VM's guest code off this machine beyond bubblewrap's own
// namespaces: the user namespace that maps the host ids a sidecar running as
// root gives its guests, a seccomp filter for the calls the namespaces leave
// open, and a cgroup per VM below the sidecar's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "loop/unique_fd.hpp"

namespace korvane::devsidecar {

// A user namespace whose id 0 is host `uid`/`gid` (nothing else mapped): an
// idmapped mount through it shows the files of host root as the guest's own.
std::expected<UniqueFd, std::string> guest_id_namespace(uid_t uid, gid_t gid);

// A memfd holding the classic BPF program bubblewrap loads (--seccomp): it
// refuses the kernel keyrings (shared by every VM on one host uid), BPF,
// perf events, userfaultfd, module and kexec calls, terminal input
// injection, and every call of another architecture or ABI.
std::expected<UniqueFd, std::string> seccomp_program();

// A VM's cgroups, one per hierarchy that has the controllers it needs, made
// below the sidecar's own cgroup; none where the sidecar may not make one.
// The sandbox's first process joins them by writing to `procs()`.
class VmCgroup {
 public:
  struct Settings {
    std::uint64_t max_tasks = 0;     // 0: none
    std::uint64_t cpu_count = 0;     // 0: none
  };
  static VmCgroup create(const Settings& settings);
  VmCgroup() = default;
  VmCgroup(VmCgroup&&) = default;
  VmCgroup& operator=(VmCgroup&&) = default;
  ~VmCgroup();  // removes what it made, once empty (bounded)

  const std::vector<UniqueFd>& procs() const { return procs_; }
  const std::vector<std::string>& dirs() const { return dirs_; }

 private:
  std::vector<std::string> dirs_;
  std::vector<UniqueFd> procs_;
};

}  // namespace korvane::devsidecar
