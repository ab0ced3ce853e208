/*
 * Packs a header and its strings into one packet and unpacks it at the other end, with descriptors
 * carried as ancillary data. The header travels as raw memory, so both ends must be built with the
 * same layout. The sender fills in the string count, and the receiver uses it as an upper bound
 * when splitting the bytes at their NULs.
 */
#include "sandbox/init_wire.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::devsidecar::init_wire {

bool send_message(int fd, const Header& header, const std::vector<std::string>& strings, std::span<const int> fds) {
  std::vector<char> bytes(sizeof(Header));
  Header h = header;
  h.count = static_cast<std::uint32_t>(strings.size());
  std::memcpy(bytes.data(), &h, sizeof h);
  // The extra byte is the string's own NUL, so an empty string still takes one byte and keeps its
  // place.
  for (const auto& s : strings) bytes.insert(bytes.end(), s.c_str(), s.c_str() + s.size() + 1);
  if (bytes.size() > kMaxMessage || fds.size() > kMaxFds) return false;

  iovec iov{bytes.data(), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)]{};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t n;
  // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE.
  do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

Received receive_message(int fd, Message& out) {
  static thread_local std::vector<char> buffer(kMaxMessage);
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)]{};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::Again;
  if (n <= 0) return Received::End;

  // Descriptors are collected before the length check, so that a rejected packet's can be closed
  // and do not leak.
  out = {};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    out.fds.resize(count);
    std::memcpy(out.fds.data(), CMSG_DATA(c), count * sizeof(int));
  }
  if (static_cast<std::size_t>(n) < sizeof(Header) || (msg.msg_flags & MSG_TRUNC)) {
    for (int f : out.fds) ::close(f);
    out.fds.clear();
    return Received::End;  // not our peer
  }
  std::memcpy(&out.header, buffer.data(), sizeof(Header));
  const char* p = buffer.data() + sizeof(Header);
  const char* end = buffer.data() + n;
  // Stops at the count or at the last NUL, so fewer strings than header.count may come out;
  // callers check strings.size().
  while (p < end && out.strings.size() < out.header.count) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (!nul) break;
    out.strings.emplace_back(p, nul);
    p = nul + 1;
  }
  return Received::Message;
}

void size_buffers(int fd) {
  int size = static_cast<int>(2 * kMaxMessage);
  // SO_SNDBUFFORCE may pass the system's wmem_max but needs CAP_NET_ADMIN; without it the plain
  // option is capped there.
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace korvane::devsidecar::init_wire
