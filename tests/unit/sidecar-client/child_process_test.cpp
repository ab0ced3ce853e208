/*
 * Runs real programs (cat, sh, sleep) through ChildProcess and checks the outcome from the
 * kernel's side: wait statuses, errno and the descriptors listed under /proc. Each test takes the
 * child's pipe ends as Fd values, and closing them is how it steers a child such as cat, which
 * ends at end of input. The last test needs no child: it checks write_no_sigpipe on a plain pipe.
 */
#include "sidecar-client/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fd_census.hpp"

namespace korvane::transport {
namespace {

using namespace std::chrono_literals;

// Ends on a read error just as on end of file, so a failure shows up only as a shorter string. End
// of file comes once every write end of the pipe is closed, so this blocks for as long as a child
// keeps its stdout open.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    long n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(ChildProcess, PipesBothWaysAndReapsAfterExit) {
  auto child = ChildProcess::spawn({.program = "cat"});
  ASSERT_TRUE(child) << child.error();
  Fd in = child->take_stdin();
  Fd out = child->take_stdout();
  ASSERT_EQ(::write(in.get(), "ping", 4), 4);
  in.reset();  // end of input: cat exits
  EXPECT_EQ(read_all(out.get()), "ping");
  ASSERT_TRUE(child->wait_for_exit(5s));
  EXPECT_TRUE(WIFEXITED(*child->exit_status()));
  EXPECT_EQ(WEXITSTATUS(*child->exit_status()), 0);
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, SpawnFailureCarriesTheSystemText) {
  for (const char* program : {"", "/nonexistent/korvane-program"}) {
    auto child = ChildProcess::spawn({.program = program});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "No such file or directory") << program;
  }
}

TEST(ChildProcess, ChildInheritsNoneOfOurDescriptorsAndGetsItsEnvironment) {
  // This child still runs when the next one is spawned, so the parent holds its pipe ends at that
  // moment and they could leak into sh.
  auto other = ChildProcess::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(other) << other.error();
  Fd other_in = other->take_stdin();
  Fd other_out = other->take_stdout();
  auto child = ChildProcess::spawn(
      {.program = "sh",
       .args = {"-c", "echo \"$KORVANE_TEST_VALUE\"; ls /proc/self/fd"},
       .env_overrides = {{"KORVANE_TEST_VALUE", "given"}}});
  ASSERT_TRUE(child) << child.error();
  Fd in = child->take_stdin();
  Fd out = child->take_stdout();
  std::string listing = read_all(out.get());
  ASSERT_TRUE(listing.starts_with("given\n")) << listing;
  std::set<std::string> open_in_child;
  // Position 6 is just past "given\n". If "0\n1\n" follows, the first round finds end at 7,
  // inserts "0" and moves pos to 8.
  for (std::size_t pos = 6, end; pos < listing.size(); pos = end + 1) {
    end = listing.find('\n', pos);
    open_in_child.insert(listing.substr(pos, end - pos));
  }
  // Not an exact comparison: ls holds a descriptor of its own on the directory it lists.
  EXPECT_TRUE(open_in_child.contains("0") && open_in_child.contains("1"));
  for (int fd : {other_in.get(), other_out.get(), in.get(), out.get()})
    EXPECT_FALSE(open_in_child.contains(std::to_string(fd))) << fd;
}

// What the engine opened without close-on-exec (a listening socket, a file)
// stays out of the child too: it starts with exactly its three streams.
TEST(ChildProcess, ChildKeepsOnlyItsStandardStreamsOfInheritableDescriptors) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  const int high = ::fcntl(inheritable, F_DUPFD, 100);  // also inheritable, far up
  ASSERT_GE(high, 100);
  auto child = ChildProcess::spawn({.program = "cat"});
  ASSERT_TRUE(child) << child.error();
  Fd in = child->take_stdin();
  Fd out = child->take_stdout();
  // Once cat echoes, its own start-up (which may open files for a moment) is over.
  ASSERT_EQ(::write(in.get(), "x", 1), 1);
  char echo = 0;
  ASSERT_EQ(::read(out.get(), &echo, 1), 1);
  std::set<std::string> open_in_child;
  // cat cannot have exited, because its input is still open, so this directory exists while it is
  // read.
  const std::string dir = "/proc/" + std::to_string(child->pid()) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d))
      if (entry->d_name[0] != '.') open_in_child.insert(entry->d_name);
    ::closedir(d);
  }
  EXPECT_EQ(open_in_child, (std::set<std::string>{"0", "1", "2"}));
  ::close(inheritable);
  ::close(high);
}

TEST(ChildProcess, KillAndDropReapTheChildAndCloseEveryDescriptor) {
  FdCensus census;
  // With false nothing kills the child: leaving the block must end a 30-second sleep within the 5
  // seconds allowed below.
  for (bool explicit_kill : {true, false}) {
    pid_t pid;
    {
      auto child = ChildProcess::spawn({.program = "sleep", .args = {"30"}});
      ASSERT_TRUE(child) << child.error();
      pid = child->pid();
      if (explicit_kill) {
        child->kill();
        child->kill();  // harmless
        ASSERT_TRUE(child->wait_for_exit(5s));
        EXPECT_TRUE(WIFSIGNALED(*child->exit_status()));
        EXPECT_EQ(WTERMSIG(*child->exit_status()), SIGKILL);
      }
    }
    EXPECT_TRUE(wait_until_gone(pid, 5s)) << pid;
  }
  EXPECT_TRUE(census.settles());
}

TEST(WriteNoSigpipe, BrokenPipeIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(write_no_sigpipe(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  // An unblocked SIGPIPE would by default have ended the test process; one blocked during the
  // write and left unconsumed would still be pending here.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(fds[1]);
}

}  // namespace
}  // namespace korvane::transport
