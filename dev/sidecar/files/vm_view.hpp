// What a host-served root shows beyond its store: the directories a VM image
// has (/workspace, /root, /tmp, /etc), stored only once something is made in
// them, and the sandbox's own mount points (/usr and its links, /proc, /dev,
// the read-only binds), never stored. Guest processes (through the FUSE root)
// and file actions see the same tree; what the sandbox supplies from this
// machine is answered from here, read-only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::devsidecar {

struct ShownEntry {
  enum class Kind {
    Implicit,  // a directory the store gets when something is made in it
    Mount,     // the sandbox's: never stored, read-only to file actions
  };
  std::string path;
  Kind kind = Kind::Mount;
  std::uint32_t mode = 040755;  // with the file type
  std::string target;           // of a symbolic link
  std::string host;             // a mount answered from this machine: its host path
};

class VmView {
 public:
  VmView() = default;
  // The tree every sandbox gets, with the read-only binds (host path, guest
  // path) placed on it; `tmp_stored`: /tmp is the store's, else the sandbox's.
  static VmView standard(const std::vector<std::pair<std::string, std::string>>& binds, bool tmp_stored);

  const ShownEntry* find(std::string_view path) const;
  // The entries directly below `dir`.
  std::vector<const ShownEntry*> children(std::string_view dir) const;
  // The implicit directories above `path`, outermost first: the store must
  // hold them before `path` can be made.
  std::vector<const ShownEntry*> implicit_above(std::string_view path) const;
  // The mount at or above `path` (the sandbox answers for it), or none.
  const ShownEntry* mount_of(std::string_view path) const;
  // `path` with a shown link on its way replaced by its target (/bin/ls is
  // /usr/bin/ls); the link itself stays.
  std::string through_links(std::string_view path) const;
  bool empty() const { return entries_.empty(); }

 private:
  void add(ShownEntry e);
  std::vector<ShownEntry> entries_;
};

// This machine's top entries beside /usr that every sandbox has: the
// merged-/usr links (`link`, their target), or what stands there itself.
struct SystemTop {
  std::string path;
  std::string link;
  bool directory = false;
};
std::vector<SystemTop> system_tops();

bool at_or_below(std::string_view path, std::string_view top);
// `path` without "." and "..", empty components or a trailing "/".
std::string normal_path(std::string_view path);

}  // namespace korvane::devsidecar
