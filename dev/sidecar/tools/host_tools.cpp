/*
 * Carries tool commands from a guest to the host and the answers back, all driven by one event
 * loop. Registering a toolkit makes the VM's directory, its alias links and its listening socket.
 * An accepted connection is read to end of file, turned into a host callback frame and noted in
 * outstanding_ under the frame's id. The answer finds the connection again by that id, is written
 * out, and the connection closes. Connections are known by descriptor number, so a connection, its
 * watch and its outstanding entries must go together.
 */
#include "tools/host_tools.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace korvane::devsidecar {

namespace {

constexpr std::size_t kMaxRequest = 1 << 20;

// A toolkit name that can be a file name of its own.
bool safe_alias(const std::string& name) {
  // A slash or ".." would put the link outside bin/, and a NUL would cut the path short at
  // c_str().
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() <= 200;
}

}  // namespace

HostTools::HostTools(EventLoop& loop, Send send, std::string tool_program, std::string base)
    : loop_(loop), send_(std::move(send)), tool_program_(std::move(tool_program)), base_(std::move(base)) {}

HostTools::~HostTools() {
  // The loop's handlers capture this, so they are unwatched before the object goes.
  for (auto& [fd, c] : connections_) loop_.unwatch(fd);
  for (auto& [id, vm] : vms_) {
    if (vm.listener) loop_.unwatch(vm.listener.get());
    std::error_code ignored;
    std::filesystem::remove_all(vm.dir, ignored);
  }
}

// Finds the VM's entry or makes its directory; null on failure. The entry is stored only once the
// directory is complete, so a later call tries again after a failure.
HostTools::VmTools* HostTools::ensure_vm(const std::string& vm_id) {
  if (auto it = vms_.find(vm_id); it != vms_.end()) return &it->second;
  // A short name of its own: a socket's path has at most 107 bytes.
  VmTools vm;
  std::string dir = base_ + "/tools-XXXXXX";
  if (base_.empty() || !::mkdtemp(dir.data())) return nullptr;
  vm.dir = std::move(dir);
  std::error_code error;
  std::filesystem::create_directories(vm.dir + "/bin", error);
  // The guest's root may be another user: it enters, and reaches the socket.
  if (error || ::chmod(vm.dir.c_str(), 0755) != 0) return nullptr;
  return &vms_.emplace(vm_id, std::move(vm)).first->second;
}

// May run before or after register_toolkit, since both go through ensure_vm and get the same
// directory. An empty list means that the directory could not be made.
std::vector<std::pair<std::string, std::string>> HostTools::binds(const std::string& vm_id) {
  VmTools* vm = ensure_vm(vm_id);
  if (!vm) return {};
  return {{tool_program_, std::string(kGuestToolDir) + "/tool"}, {vm->dir, std::string(kGuestToolDir) + "/vm"}};
}

// Returns an empty string on success, otherwise the error text. A later registration for the same
// VM replaces the scope and adds links, but keeps the socket that already listens.
std::string HostTools::register_toolkit(const protocol::OwnershipScope& scope, const std::string& vm_id,
                                        const protocol::RegisterHostCallbacksRequest& request) {
  VmTools* vm = ensure_vm(vm_id);
  if (!vm) return "cannot make the VM's tool directory";
  vm->scope = scope;
  vm->toolkits.push_back(request.name);
  std::vector<std::string> names = request.registry_command_aliases;
  for (const auto& alias : request.command_aliases) names.push_back(alias);
  for (const auto& name : names) {
    if (!safe_alias(name)) continue;
    const std::string link = vm->dir + "/bin/" + name;
    ::unlink(link.c_str());
    // The target is the guest's path, not the host's: bin/korvane-x points to /tmp/.korvane/tool,
    // which resolves inside the sandbox.
    if (::symlink((std::string(kGuestToolDir) + "/tool").c_str(), link.c_str()) != 0) return "cannot link " + name;
  }
  if (vm->listener) return {};
  const std::string path = vm->dir + "/sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, because the terminating NUL needs the last byte.
  if (path.size() >= sizeof address.sun_path) return "the VM's socket path is too long";
  path.copy(address.sun_path, path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ::unlink(path.c_str());
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0)
    return std::string("cannot listen for the guest's tool commands: ") + std::strerror(errno);
  ::chmod(path.c_str(), 0777);  // the guest's root is a mapped user
  loop_.watch(fd.get(), EPOLLIN, [this, vm_id](std::uint32_t) { on_accept(vm_id); });
  // Set only once the socket listens, so a failed attempt is repeated at the next registration.
  vm->listener = std::move(fd);
  return {};
}

void HostTools::remove_vm(const std::string& vm_id) {
  auto it = vms_.find(vm_id);
  if (it == vms_.end()) return;
  for (auto c = connections_.begin(); c != connections_.end();) {
    // Taken first, because close_connection erases the element c points to; other map iterators
    // stay valid.
    auto next = std::next(c);
    if (c->second.vm_id == vm_id) close_connection(c->first);
    c = next;
  }
  if (it->second.listener) loop_.unwatch(it->second.listener.get());
  std::error_code ignored;
  std::filesystem::remove_all(it->second.dir, ignored);
  vms_.erase(it);
}

void HostTools::on_accept(const std::string& vm_id) {
  auto it = vms_.find(vm_id);
  if (it == vms_.end()) return;
  // Takes every waiting connection in one wakeup. The listener is non-blocking, so the last
  // accept4 fails instead of stalling the loop.
  for (;;) {
    UniqueFd fd(::accept4(it->second.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    const int raw = fd.get();
    connections_.emplace(raw, Connection{std::move(fd), vm_id, {}, {}, 0});
    loop_.watch(raw, EPOLLIN, [this, raw](std::uint32_t events) {
      if (events & EPOLLOUT) on_writable(raw);
      else on_readable(raw);
    });
  }
}

// The command sends its working directory, its name and its arguments, each
// ended by a NUL byte, then closes its side.
void HostTools::on_readable(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      it->second.in.append(buffer, static_cast<std::size_t>(n));
      // The reply may close and erase the connection, so nothing may use the iterator afterwards.
      if (it->second.in.size() > kMaxRequest) return reply(fd, false, "the command line is too long");
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n < 0) return close_connection(fd);
    break;  // the whole request is in
  }
  loop_.modify(fd, 0);
  call_host(it->second);
}

void HostTools::call_host(Connection& connection) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // "/w", "korvane" and "ls", each with its NUL, give three fields and leave start at 14, the size
  // of the input. An unfinished last field leaves start short of the size and is refused below.
  for (std::size_t end; (end = connection.in.find('\0', start)) != std::string::npos; start = end + 1)
    fields.push_back(connection.in.substr(start, end - start));
  const int fd = connection.fd.get();
  if (fields.size() < 2 || start != connection.in.size()) return reply(fd, false, "malformed tool command request");
  auto vm = vms_.find(connection.vm_id);
  if (vm == vms_.end()) return reply(fd, false, "the VM is gone");
  nlohmann::json args = nlohmann::json::array();
  for (std::size_t i = 2; i < fields.size(); ++i) args.push_back(fields[i]);
  nlohmann::json input{{"type", "command"}, {"command", fields[1]}, {"args", std::move(args)}, {"cwd", fields[0]}};
  std::string text;
  try {
    // dump throws on invalid UTF-8, which a guest's arguments may contain.
    text = input.dump();
  } catch (const nlohmann::json::exception&) {
    return reply(fd, false, "the command line is not UTF-8");
  }
  // Ids count downwards: -549755813888, then -549755813889.
  const std::int64_t id = next_id_--;
  const std::string invocation = "tool-" + std::to_string(next_invocation_++);
  protocol::HostCallbackRequest request{invocation, fields[1], std::move(text), 30000};
  if (!send_(protocol::SidecarRequestFrame{protocol::wire::protocol_schema(), id, vm->second.scope, std::move(request)}))
    return reply(fd, false, "the tool command does not fit in a frame");
  // Noted only after the frame was taken, so a refused send leaves no entry behind.
  outstanding_[id] = fd;
}

bool HostTools::take_answer(const protocol::SidecarResponseFrame& frame) {
  auto it = outstanding_.find(frame.request_id);
  if (it == outstanding_.end()) return false;
  const int fd = it->second;
  // Erased before replying, so a second answer with the same id is not claimed.
  outstanding_.erase(it);
  if (!connections_.contains(fd)) return true;
  const auto* answer = std::get_if<protocol::HostCallbackResultResponse>(&frame.payload);
  if (!answer) reply(fd, false, "the host answered with another kind of reply");
  else if (answer->error) reply(fd, false, *answer->error);
  else reply(fd, true, answer->result.value_or("null"));
  return true;
}

// One status byte ('0' a result, '1' an error), then the text.
void HostTools::reply(int fd, bool ok, const std::string& text) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  it->second.out = (ok ? "0" : "1") + text;
  it->second.written = 0;
  // Must precede on_writable, which may send everything at once and close the descriptor.
  loop_.modify(fd, EPOLLOUT);
  on_writable(fd);
}

void HostTools::on_writable(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  while (c.written < c.out.size()) {
    // MSG_NOSIGNAL turns a vanished guest into an error return; SIGPIPE would by default end the
    // sidecar.
    const ssize_t n = ::send(fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) break;
    c.written += static_cast<std::size_t>(n);
  }
  // Reached after the last byte or on an error. The guest's command reads until end of file, so
  // closing marks the end of the answer.
  close_connection(fd);
}

void HostTools::close_connection(int fd) {
  // The system may give this number to the next connection; an entry left here would send a late
  // answer to the wrong command.
  for (auto it = outstanding_.begin(); it != outstanding_.end();) {
    if (it->second == fd) it = outstanding_.erase(it);
    else ++it;
  }
  loop_.unwatch(fd);
  connections_.erase(fd);
}

}  // namespace korvane::devsidecar
