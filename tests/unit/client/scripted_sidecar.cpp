#include "scripted_sidecar.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "fixture.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::client::testing {

namespace {
constexpr std::size_t kFrameLimit = 1 << 24;
}

ScriptedSidecar::ScriptedSidecar(const std::filesystem::path& dir) : pid_file_(dir / "scripted.pid") {
  const auto requests = dir / "scripted-requests";
  const auto answers = dir / "scripted-answers";
  if (::mkfifo(requests.c_str(), 0600) != 0 || ::mkfifo(answers.c_str(), 0600) != 0)
    throw std::runtime_error("mkfifo failed");
  // Both ends held open by the test: the launcher's opens never block, and
  // its end of the answers never sees the stream end while the test lives.
  requests_fd_ = ::open(requests.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  answers_fd_ = ::open(answers.c_str(), O_RDWR | O_CLOEXEC);
  if (requests_fd_ < 0 || answers_fd_ < 0) throw std::runtime_error("cannot open the scripted sidecar's FIFOs");

  // The launcher's own pid becomes the answers' cat, whose death ends what
  // the client reads; a background half copies the client's requests out
  // (its standard input saved first: a background list's is /dev/null).
  const auto path = dir / "scripted-sidecar.sh";
  std::ofstream out(path);
  out << "#!/bin/sh\necho $$ > '" << pid_file_.string() << "'\nexec 3<&0\ncat <&3 > '" << requests.string()
      << "' &\nexec cat '" << answers.string() << "' 3<&-\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  program_ = path.string();
}

ScriptedSidecar::~ScriptedSidecar() {
  if (requests_fd_ >= 0) ::close(requests_fd_);
  if (answers_fd_ >= 0) ::close(answers_fd_);
}

bool ScriptedSidecar::read_exact(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point until) {
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{requests_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::read(requests_fd_, out, n);
    if (got == 0) return false;  // every writer has gone
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool ScriptedSidecar::read_frame(protocol::Bytes& frame, std::chrono::steady_clock::time_point until) {
  frame.assign(4, 0);
  if (!read_exact(frame.data(), 4, until)) return false;
  const std::size_t body = (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) |
                           (std::size_t{frame[2]} << 8) | std::size_t{frame[3]};
  if (body > kFrameLimit) throw std::runtime_error("scripted sidecar: request frame too large");
  frame.resize(4 + body);
  return read_exact(frame.data() + 4, body, until);
}

protocol::RequestFrame ScriptedSidecar::next_request(std::chrono::milliseconds limit) {
  protocol::Bytes bytes;
  if (!read_frame(bytes, std::chrono::steady_clock::now() + limit))
    throw std::runtime_error("scripted sidecar: no request came");
  auto frame = protocol::WireFrameCodec{kFrameLimit}.decode(bytes);
  if (!frame || !std::holds_alternative<protocol::RequestFrame>(*frame))
    throw std::runtime_error("scripted sidecar: not a request frame");
  return std::get<protocol::RequestFrame>(std::move(*frame));
}

bool ScriptedSidecar::killed_within(std::chrono::milliseconds limit) {
  std::ifstream in(pid_file_);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  // Looked at once at least, also for a limit of 0.
  return process_gone(pid, std::max(limit, std::chrono::milliseconds(1)));
}

void ScriptedSidecar::send(const protocol::ProtocolFrame& frame) {
  auto bytes = protocol::WireFrameCodec{kFrameLimit}.encode(frame);
  if (!bytes) throw std::runtime_error("scripted sidecar: cannot encode");
  const std::uint8_t* at = bytes->data();
  std::size_t left = bytes->size();
  while (left > 0) {
    const ssize_t put = ::write(answers_fd_, at, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("scripted sidecar: write failed");
    }
    at += put;
    left -= static_cast<std::size_t>(put);
  }
}

void ScriptedSidecar::answer(const protocol::RequestFrame& request, protocol::ResponsePayload payload) {
  send(protocol::ResponseFrame{request.schema, request.request_id, request.ownership, std::move(payload)});
}

}  // namespace korvane::client::testing
