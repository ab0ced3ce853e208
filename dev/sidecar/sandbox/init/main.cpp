// korvane-sandbox-init: pid 1 of a VM's sandbox. Starts guest processes when
// the dev sidecar asks (over the control socket given as argv[1]), hands back
// their pid and pipe ends (or a terminal's one side), reaps every process of the sandbox and reports the
// exits of those it started. When the sidecar goes, it goes, and the kernel
// ends every process of the sandbox with it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/init_wire.hpp"

namespace {

using namespace korvane::devsidecar::init_wire;

int control = -1;
std::map<pid_t, std::uint64_t> started;  // pid to the sidecar's tag
std::set<pid_t> on_terminal;             // those of them that run on a terminal
rlim_t max_open_fds = 0;                 // each guest process's, 0: as inherited
std::size_t max_terminals = 0;           // 0: no bound of ours

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fail_spawn(std::uint64_t tag, int error, const std::string& message) {
  Header h{Kind::SpawnFailed};
  h.tag = tag;
  h.value = error;
  send_message(control, h, {message});
}

// Runs in the child: never returns. On a terminal, `in` is its one side,
// which becomes the controlling terminal of the new session.
[[noreturn]] void become(const Message& m, int in, int out, int err, int report, bool terminal) {
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  if (max_open_fds) {
    const rlimit fds{max_open_fds, max_open_fds};
    ::setrlimit(RLIMIT_NOFILE, &fds);
  }
  ::setsid();
  if (terminal && ::ioctl(in, TIOCSCTTY, 0) != 0) {
    int e = errno;
    [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
    ::_exit(126);
  }
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  const auto argc = static_cast<std::size_t>(m.header.value);
  const std::string& cwd = m.strings[0];
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
    int e = errno;
    [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
    ::_exit(126);
  }
  std::vector<char*> argv, envp;
  for (std::size_t i = 1; i <= argc; ++i) argv.push_back(const_cast<char*>(m.strings[i].c_str()));
  argv.push_back(nullptr);
  for (std::size_t i = argc + 1; i < m.strings.size(); ++i) envp.push_back(const_cast<char*>(m.strings[i].c_str()));
  envp.push_back(nullptr);
  environ = envp.data();  // execvp searches the PATH of the new environment
  ::execvp(argv[0], argv.data());
  const int e = errno;
  // As a shell says it: 127 for a command that is not there, 126 otherwise.
  write_all(2, std::string(argv[0]) + (e == ENOENT ? ": command not found\n" : ": " + std::string(std::strerror(e)) + "\n"));
  ::_exit(e == ENOENT ? 127 : 126);
}

// Waits for the child's report: nothing (it has exec'd) or the errno of its
// failed set-up. 0 when it runs.
int child_failure(pid_t pid, int report) {
  int child_error = 0;
  ssize_t got = ::read(report, &child_error, sizeof child_error);
  ::close(report);
  if (got != sizeof child_error) return 0;
  ::waitpid(pid, nullptr, 0);
  return child_error;
}

void report_started(std::uint64_t tag, pid_t pid, std::span<const int> fds) {
  started[pid] = tag;
  Header h{Kind::Started};
  h.tag = tag;
  h.pid = pid;
  send_message(control, h, {}, fds);
  for (int f : fds) ::close(f);
}

// A process on a new terminal of cols x rows: the child gets the terminal's
// one side as its three streams, the sidecar the other (O_CLOEXEC here).
void spawn_on_terminal(const Message& m) {
  const std::uint64_t tag = m.header.tag;
  if (max_terminals && on_terminal.size() >= max_terminals)
    return fail_spawn(tag, EAGAIN, "the VM has all the terminals it may have");
  winsize size{};
  size.ws_col = m.header.cols;
  size.ws_row = m.header.rows;
  int master = -1, slave = -1, report[2];
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return fail_spawn(tag, errno, "openpty");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(master), ::close(slave);
    return fail_spawn(tag, errno, "pipe");
  }
  pid_t pid = ::fork();
  if (pid == 0) become(m, slave, slave, slave, report[1], true);
  ::close(slave);
  ::close(report[1]);
  const int e = pid < 0 ? errno : child_failure(pid, report[0]);
  if (pid < 0) ::close(report[0]);
  if (pid < 0 || e) {
    ::close(master);
    const std::string what = pid < 0 ? "fork" : "cannot start on the terminal in " + m.strings[0];
    return fail_spawn(tag, e, what + ": " + std::strerror(e));
  }
  on_terminal.insert(pid);
  report_started(tag, pid, std::span<const int>(&master, 1));
}

void spawn(const Message& m) {
  const std::uint64_t tag = m.header.tag;
  const auto argc = m.header.value;
  if (argc < 1 || m.strings.size() < static_cast<std::size_t>(argc) + 1)
    return fail_spawn(tag, EINVAL, "malformed spawn request");
  if (m.header.flags & kOnPty) return spawn_on_terminal(m);
  int in[2], out[2], err[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail_spawn(tag, errno, "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return fail_spawn(tag, errno, "pipe");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int f : {in[0], in[1], out[0], out[1]}) ::close(f);
    return fail_spawn(tag, errno, "pipe");
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    for (int f : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(f);
    return fail_spawn(tag, errno, "pipe");
  }
  pid_t pid = ::fork();
  if (pid == 0) become(m, in[0], out[1], err[1], report[1], false);
  for (int f : {in[0], out[1], err[1], report[1]}) ::close(f);
  const int e = pid < 0 ? errno : child_failure(pid, report[0]);
  if (pid < 0) ::close(report[0]);
  if (pid < 0 || e) {
    for (int f : {in[1], out[0], err[0]}) ::close(f);
    const std::string what = pid < 0 ? "fork" : "cannot enter the working directory " + m.strings[0];
    return fail_spawn(tag, e, what + ": " + std::strerror(e));
  }
  const int fds[] = {in[1], out[0], err[0]};
  report_started(tag, pid, fds);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void snapshot(const Message& m) {
  std::vector<std::string> strings;
  std::int32_t count = 0;
  std::size_t bytes = 0;
  DIR* dir = ::opendir("/proc");
  for (dirent* e; dir && (e = ::readdir(dir));) {
    char* end;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 1) continue;  // not a process, or this init
    const std::string base = "/proc/" + std::string(e->d_name);
    const std::string stat = read_file(base + "/stat");
    const auto close_paren = stat.rfind(')');
    const auto open_paren = stat.find('(');
    if (close_paren == std::string::npos || open_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string state, ppid, pgid, sid;
    rest >> state >> ppid >> pgid >> sid;
    std::vector<std::string> args;
    std::string cmdline = read_file(base + "/cmdline");
    // A live process with no arguments is in the middle of an exec: the
    // kernel shows the new program's arguments a moment after it has
    // closed the old one's close-on-exec descriptors. Look again, briefly.
    for (int tries = 0; cmdline.empty() && state != "Z" && state != "X" && tries < 20; ++tries) {
      ::usleep(500);
      cmdline = read_file(base + "/cmdline");
    }
    for (std::size_t at = 0; at < cmdline.size();) {
      auto nul = cmdline.find('\0', at);
      if (nul == std::string::npos) nul = cmdline.size();
      args.push_back(cmdline.substr(at, nul - at));
      at = nul + 1;
    }
    if (args.empty()) args.push_back(stat.substr(open_paren + 1, close_paren - open_paren - 1));
    char cwd[4096];
    const ssize_t n = ::readlink((base + "/cwd").c_str(), cwd, sizeof cwd);
    std::vector<std::string> entry{std::to_string(pid), ppid, pgid, sid, state,
                                   n > 0 ? std::string(cwd, static_cast<std::size_t>(n)) : std::string(),
                                   std::to_string(args.size())};
    entry.insert(entry.end(), args.begin(), args.end());
    std::size_t size = 0;
    for (auto& s : entry) size += s.size() + 1;
    if (bytes + size > kMaxMessage - 4096) break;  // what fits in one message
    bytes += size;
    strings.insert(strings.end(), entry.begin(), entry.end());
    ++count;
  }
  if (dir) ::closedir(dir);
  Header h{Kind::SnapshotTaken};
  h.tag = m.header.tag;
  h.value = count;
  send_message(control, h, strings);
}

void reap() {
  for (;;) {
    int status;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    auto it = started.find(pid);
    if (it == started.end()) continue;  // an orphan of the guest
    Header h{Kind::Exited};
    h.tag = it->second;
    h.pid = pid;
    h.value = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    started.erase(it);
    on_terminal.erase(pid);
    send_message(control, h, {});
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Guest processes run as this init's user: none may trace it, nor take
  // its descriptors (the control socket) through ptrace, pidfd_getfd or /proc/1/fd.
  ::prctl(PR_SET_DUMPABLE, 0);
  if (argc < 2) return 2;
  control = std::atoi(argv[1]);
  // The VM's limits: processes (this init among them), descriptors, terminals.
  if (argc > 5) {
    if (const rlim_t tasks = std::strtoull(argv[3], nullptr, 10)) {
      const rlimit bound{tasks, tasks};
      ::setrlimit(RLIMIT_NPROC, &bound);
    }
    max_open_fds = std::strtoull(argv[4], nullptr, 10);
    max_terminals = std::strtoull(argv[5], nullptr, 10);
  }
  ::fcntl(control, F_SETFD, FD_CLOEXEC);
  if (argc > 2) ::close(std::atoi(argv[2]));  // this program's own file
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  size_buffers(control);
  ::signal(SIGPIPE, SIG_IGN);

  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, nullptr);
  int children = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);

  // The sidecar reaches the guest's servers through this namespace.
  const int net = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (net < 0 || !send_message(control, Header{Kind::Ready}, {}, std::span<const int>(&net, 1))) return 1;
  ::close(net);

  for (;;) {
    pollfd fds[] = {{control, POLLIN, 0}, {children, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents) {
      signalfd_siginfo info;
      while (::read(children, &info, sizeof info) == sizeof info) {
      }
      reap();
    }
    if (fds[0].revents) {
      Message m;
      if (receive_message(control, m) != Received::Message) return 0;
      for (int f : m.fds) ::close(f);
      switch (m.header.kind) {
        case Kind::Spawn: spawn(m); break;
        case Kind::Signal: {
          const pid_t pid = m.header.pid;
          if (!started.contains(pid)) break;
          if (::kill(-pid, m.header.value) != 0) ::kill(pid, m.header.value);
          // An interactive shell ignores SIGTERM; ending it is what closing
          // its terminal does, a hang-up.
          if (m.header.value == SIGTERM && on_terminal.contains(pid) && ::kill(-pid, SIGHUP) != 0) ::kill(pid, SIGHUP);
          break;
        }
        case Kind::Snapshot: snapshot(m); break;
        default: break;
      }
    }
  }
}
