/*
 * Keeps the shown tree as a flat list and answers path questions by scanning it. VmView::standard
 * fills the list through add; the lookups only read it and hand out pointers into entries_, which
 * hold only while the list does not change. Paths are compared as plain text, so lookups expect
 * the form normal_path yields: a leading slash, no trailing one, no dot components.
 */
#include "files/vm_view.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace korvane::devsidecar {

bool at_or_below(std::string_view path, std::string_view top) {
  // The root needs its own case, as its slash is already the whole prefix. Otherwise the character
  // after the prefix decides: /usr/bin is below /usr, /usrlocal is not.
  if (top == "/") return path.starts_with('/');
  return path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/');
}

std::string normal_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the top is dropped, so the result cannot climb above the root: /a/../../b/ gives
      // /b.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto p : parts) (out += '/') += p;
  return out.empty() ? "/" : out;
}

namespace {

// The parent of "/" is "/" again, which is where the loops that climb with this function stop.
std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash));
}

}  // namespace

std::vector<SystemTop> system_tops() {
  std::vector<SystemTop> out;
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat st;
    if (::lstat(top, &st) != 0) continue;
    if (!S_ISLNK(st.st_mode)) {
      out.push_back({top, {}, S_ISDIR(st.st_mode)});
      continue;
    }
    char target[256];
    // readlink adds no terminating zero, so the text's length comes from n.
    const ssize_t n = ::readlink(top, target, sizeof target - 1);
    if (n > 0) out.push_back({top, std::string(target, static_cast<std::size_t>(n))});
  }
  return out;
}

void VmView::add(ShownEntry e) {
  // Every directory above a mount point must exist for the sandbox to place it.
  for (std::string up = parent_of(e.path); up != "/"; up = parent_of(up))
    if (!find(up)) add({up, ShownEntry::Kind::Mount, 040755, {}, {}});
  // The first entry for a path wins, so the order in standard matters: /etc is listed as Implicit
  // before /etc/alternatives could add it as a Mount.
  if (!find(e.path)) entries_.push_back(std::move(e));
}

VmView VmView::standard(const std::vector<std::pair<std::string, std::string>>& binds, bool tmp_stored) {
  using K = ShownEntry::Kind;
  VmView v;
  v.add({"/etc", K::Implicit, 040755, {}, {}});
  v.add({"/root", K::Implicit, 040700, {}, {}});
  v.add({"/workspace", K::Implicit, 040755, {}, {}});
  v.add({"/tmp", tmp_stored ? K::Implicit : K::Mount, 041777, {}, {}});
  v.add({"/usr", K::Mount, 040755, {}, "/usr"});
  v.add({"/proc", K::Mount, 040555, {}, {}});
  v.add({"/dev", K::Mount, 040755, {}, {}});
  for (const auto& top : system_tops()) {
    if (!top.link.empty()) v.add({top.path, K::Mount, 0120777, top.link, {}});
    else if (top.directory) v.add({top.path, K::Mount, 040755, {}, top.path});
  }
  if (struct stat st; ::stat("/etc/alternatives", &st) == 0) v.add({"/etc/alternatives", K::Mount, 040755, {}, "/etc/alternatives"});
  for (const auto& [host, guest] : binds) {
    struct stat st;
    // A host path that stat cannot examine counts as a directory.
    const bool dir = ::stat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
    v.add({normal_path(guest), K::Mount, dir ? 040755u : 0100755u, {}, host});
  }
  return v;
}

const ShownEntry* VmView::find(std::string_view path) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ShownEntry& e) { return e.path == path; });
  return it == entries_.end() ? nullptr : &*it;
}

std::vector<const ShownEntry*> VmView::children(std::string_view dir) const {
  std::vector<const ShownEntry*> out;
  for (const auto& e : entries_)
    if (e.path != "/" && parent_of(e.path) == dir) out.push_back(&e);
  return out;
}

std::vector<const ShownEntry*> VmView::implicit_above(std::string_view path) const {
  std::vector<const ShownEntry*> out;
  for (std::string up = parent_of(path); up != "/"; up = parent_of(up))
    if (const auto* e = find(up); e && e->kind == ShownEntry::Kind::Implicit) out.insert(out.begin(), e);
  return out;
}

const ShownEntry* VmView::mount_of(std::string_view path) const {
  // The longest match wins: with a bind at /usr/local, /usr/local/x belongs to that bind, not to
  // /usr.
  const ShownEntry* best = nullptr;
  for (const auto& e : entries_)
    if (e.kind == ShownEntry::Kind::Mount && at_or_below(path, e.path) && (!best || e.path.size() > best->path.size()))
      best = &e;
  return best;
}

std::string VmView::through_links(std::string_view path) const {
  std::string p(path);
  // A target may lead through another link; the cap of eight hops ends a cycle.
  for (int hops = 0; hops < 8; ++hops) {
    const ShownEntry* link = nullptr;
    for (const auto& e : entries_)
      if (!e.target.empty() && at_or_below(p, e.path) && p != e.path) link = &e;
    if (!link) break;
    // A relative target counts from the link's directory: with /bin pointing to usr/bin, /bin/ls
    // becomes //usr/bin/ls, which normal_path turns into /usr/bin/ls.
    const std::string base = link->target.starts_with('/') ? std::string() : parent_of(link->path) + "/";
    p = normal_path(base + link->target + p.substr(link->path.size()));
  }
  return p;
}

}  // namespace korvane::devsidecar
