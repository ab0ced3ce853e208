// What guest code can reach of this machine: none of its privileges, files,
// kernel settings or the sandbox init's descriptors; and the VM's limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/dev_sidecar_driver.hpp"

namespace korvane::devsidecar::testing {
namespace {

using namespace protocol;

// A file that can't be opened reads as an empty string, without an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The errno word of each call, as a guest process makes it.
constexpr const char* kCalls = R"(
import ctypes, errno, os, platform
libc = ctypes.CDLL(None, use_errno=True)
nr = {'x86_64': {'ptrace': 101, 'keyctl': 250}, 'aarch64': {'ptrace': 117, 'keyctl': 219}}[platform.machine()]
def call(*args):
    return 'ok' if libc.syscall(*args) >= 0 else errno.errorcode[ctypes.get_errno()]
init = os.pidfd_open(1)
print('pidfd_getfd', call(438, init, 3, 0))
print('ptrace', call(nr['ptrace'], 16, 1, 0, 0))
print('keyctl', call(nr['keyctl'], 0, -4, 1))
try:
    os.open('/proc/1/fd/3', os.O_RDWR)
    print('proc fd ok')
except OSError as e:
    print('proc fd', 'refused' if e.errno in (errno.EACCES, errno.EPERM) else errno.errorcode[e.errno])
)";

// Each forbidden step in the shell script echoes a word only if it succeeds, so a breach shows up
// as an extra word in the output and not as an error.
TEST(Containment, GuestCodeHasNoPrivilegeOnTheHostNorReachesTheInit) {
  const std::string sysctl = "/proc/sys/kernel/printk_ratelimit";
  // Its own value: a sandbox that lets the write through changes nothing.
  std::string before = read_file(sysctl);
  while (!before.empty() && before.back() == '\n') before.pop_back();
  DevSidecar sidecar;
  // Both kinds of root are tried, and each has to give the same output to the byte.
  for (bool bridge_root : {false, true}) {
    SCOPED_TRACE(bridge_root ? "a root the host serves" : "a directory root");
    OwnershipScope vm = sidecar.open_vm(bridge_root);
    auto shell = sidecar.exec(
        vm, "sh",
        {"-c",
         "mount -o remount,bind,rw /usr 2>/dev/null && echo remounted; touch /usr/.korvane-x 2>/dev/null && echo wrote; "
         "(echo " + before + " > " + sysctl + ") 2>/dev/null && echo sysctl; "
         "mount -t tmpfs none /workspace 2>/dev/null && echo mounted; "
         "grep -E '^(CapEff|CapBnd|Seccomp):' /proc/self/status | tr -d '\\t'; "
         "[ \"$(awk '{print $2}' /proc/self/uid_map)\" = 0 ] && echo host-root; id -u"});
    // Zero in CapEff means that the process holds no capability, and zero in CapBnd that it can't
    // gain one by running another program. Seccomp 2 is filter mode. The last 0 is from id -u: the
    // guest sees itself as root, while the missing host-root shows that its uid map doesn't lead
    // to uid 0 outside.
    EXPECT_EQ(shell.out, "CapEff:0000000000000000\nCapBnd:0000000000000000\nSeccomp:2\n0\n") << shell.err;
    auto calls = sidecar.exec(vm, "python3", {"-c", kCalls});
    EXPECT_EQ(calls.out, "pidfd_getfd EPERM\nptrace EPERM\nkeyctl EPERM\nproc fd refused\n") << calls.err;
  }
  // Looked up from the test's own process, so it doesn't rest on what the guest reported.
  EXPECT_FALSE(std::filesystem::exists("/usr/.korvane-x"));
  // Puts back the newline that was stripped for the shell command. If the setting couldn't be read
  // at all, this comparison fails instead of passing on two empty strings.
  EXPECT_EQ(read_file(sysctl), before + "\n");
}

// Moving /etc would carry /etc/korvane off and free its name for a new directory. The script tries
// both steps, then writes a file in /etc to show that the rest of the directory stays writable.
TEST(Containment, ARenamedEtcTakesNotEtcKorvaneAlong) {
  DevSidecar sidecar;
  OwnershipScope vm = sidecar.open_vm();
  auto run = sidecar.exec(vm, "sh", {"-c", "mv /etc /etc2 2>/dev/null && echo renamed; "
                                           "mkdir -p /etc/korvane/new 2>/dev/null && echo replaced; "
                                           "echo kept > /etc/hostname-next && cat /etc/hostname-next"});
  EXPECT_EQ(run.out, "kept\n") << run.err;
}

// Up to 70 children: the VM's bound stops the 64th guest process's fork.
constexpr const char* kForks = R"(
import errno, os, signal
kids, failed = [], None
for _ in range(70):
    try:
        pid = os.fork()
    except OSError as e:
        failed = errno.errorcode[e.errno]
        break
    if pid == 0:
        signal.pause()
        os._exit(0)
    kids.append(pid)
print(1 + len(kids), failed)
for pid in kids:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
)";

TEST(Containment, TheVmLimitsBindItsProcesses) {
  DevSidecar sidecar;
  OwnershipScope vm = sidecar.open_vm(
      false, false, {{"limits", {{"resources", {{"maxProcesses", 64}, {"maxOpenFds", 100}, {"maxPtys", 1}, {"cpuCount", 1}}}}}});
  // The soft and the hard limit are both 100, so a guest process can't raise its own. nproc counts
  // the processors the process may use, hence 1.
  EXPECT_EQ(sidecar.exec(vm, "sh", {"-c", "ulimit -n; ulimit -Hn; nproc"}).out, "100\n100\n1\n");
  auto forks = sidecar.exec(vm, "python3", {"-c", kForks});
  // The Python process counts too: 63 forks succeed, the next fails with EAGAIN, and 1 + 63 makes
  // 64.
  EXPECT_EQ(forks.out, "64 EAGAIN\n") << forks.err;
  // Once they are gone, the VM has its processes again.
  EXPECT_EQ(sidecar.exec(vm, "python3", {"-c", kForks}).out, "64 EAGAIN\n");
  if (::geteuid() == 0) {  // a terminal instance of the VM's own
    // The first openpty has to succeed, as a failure there would end the script with nothing on
    // its output. The second goes past maxPtys and gets the error text.
    auto ptys = sidecar.exec(vm, "python3", {"-c", "import os\nos.openpty()\ntry:\n  os.openpty()\n  print('second')\n"
                                                   "except OSError as e:\n  print(e.strerror)"});
    EXPECT_EQ(ptys.out, "No space left on device\n") << ptys.err;
  }

  OwnershipScope unlimited = sidecar.open_vm();
  // The counterpart: without limits the number isn't 100, so the one above came from the request
  // and not from this machine.
  EXPECT_NE(sidecar.exec(unlimited, "sh", {"-c", "ulimit -n"}).out, "100\n");
}

}  // namespace
}  // namespace korvane::devsidecar::testing
