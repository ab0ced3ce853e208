// The messages between the dev sidecar and the init program inside a VM's
// sandbox, one per SOCK_SEQPACKET packet: a fixed header, then NUL-ended
// strings; descriptors (a new process's pipes) ride along as SCM_RIGHTS.
//
//   sidecar -> init: Spawn {tag, argc = value, flags/cols/rows; strings: cwd,
//                    argv..., env "K=V"...}; Signal {pid, value = signo};
//                    Snapshot {tag}
//   init -> sidecar: Ready {fds: its network namespace}, first;
//                    Started {tag, pid; fds: stdin, stdout, stderr (or the
//                    pty's one side)}; SpawnFailed {tag, value = errno;
//                    strings: message}; Exited {tag, pid, value = exit code,
//                    128+N for a signal}; SnapshotTaken {tag, value = count;
//                    per process: pid, ppid, pgid, sid, state, cwd, argc,
//                    args...}
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvane::devsidecar::init_wire {

enum class Kind : std::uint32_t { Spawn = 1, Started, SpawnFailed, Exited, Signal, Snapshot, SnapshotTaken, Ready };

inline constexpr std::uint32_t kOnPty = 1;  // Spawn: a terminal of cols x rows
inline constexpr std::size_t kMaxMessage = 1 << 20;
inline constexpr int kMaxFds = 3;

struct Header {
  Kind kind{};
  std::uint32_t flags = 0;
  std::uint64_t tag = 0;
  std::int32_t pid = 0;
  std::int32_t value = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint32_t count = 0;  // strings that follow
};

struct Message {
  Header header;
  std::vector<std::string> strings;
  std::vector<int> fds;  // received descriptors, owned by the receiver (CLOEXEC)
};

// Sends one message (blocking); false when it cannot go (too large, closed).
bool send_message(int fd, const Header& header, const std::vector<std::string>& strings,
                  std::span<const int> fds = {});

enum class Received { Message, Again, End };
// Receives one message; `Again` when none is waiting on a non-blocking socket.
Received receive_message(int fd, Message& out);

// Gives the socket room for the largest message.
void size_buffers(int fd);

}  // namespace korvane::devsidecar::init_wire
