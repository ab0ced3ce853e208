// korvane-dev-sidecar: the sidecar protocol's server side for development and
// tests, speaking length-prefixed frames on standard input and output.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "server/dev_config.hpp"
#include "server/server.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("korvane-dev-sidecar %d\n", korvane::devsidecar::kVersion);
    return 0;
  }
  // As root, the sidecar's mounts (its VMs' FUSE roots) live in a mount
  // namespace of its own: they go when it goes, however it ends, and this
  // machine never sees them. Done before any thread starts.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0) {
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    // Lets a VM's FUSE connection be aborted when it goes (best effort).
    ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
  }
  korvane::devsidecar::Server server(korvane::devsidecar::DevConfig::from_environment(), STDIN_FILENO,
                                     STDOUT_FILENO);
  return server.run();
}
