/*
 * Runs a VM's processes on an event loop and turns protocol requests into work on its sandbox. A
 * request to execute registers a Process under its wire id and a numeric tag, then asks the
 * sandbox to spawn it; the sandbox's answer supplies the pid and the pipes, which are then
 * watched. Requests that come between those two moments are stored in the Process and applied once
 * it starts. Output becomes events as it is read, and the sandbox reports an exit by tag, which
 * drains the pipes, drops the entry and emits the exit. Processes served by their caller share the
 * tag counter but live in a map of their own. Loop and spawn callbacks look a Process up by id
 * again, since it may have gone meanwhile.
 */
#include "sandbox/guest_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace korvane::devsidecar {

using namespace protocol;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// 137, the shell's code for death by SIGKILL; reported when the sandbox goes and takes its
// processes along.
constexpr std::int32_t kKilled = 128 + SIGKILL;
constexpr const char* kDefaultCwd = "/workspace";

RejectedResponse no_process(const std::string& id) { return {"ESRCH", "no such process: " + id}; }

// The protocol carries errors as names: code 2 becomes "ENOENT", and a code the C library has no
// name for becomes "EIO".
std::string errno_word(int code) {
  const char* name = ::strerrorname_np(code);
  return name ? name : "EIO";
}

}  // namespace

// Owned by processes_, with a plain pointer in by_tag_; the two entries must be removed together.
struct GuestProcesses::Process {
  std::string id;
  std::uint64_t tag = 0;
  std::int32_t pid = 0;  // 0 until started
  std::string command;
  UniqueFd in, out[2];   // stdin; stdout and stderr
  std::deque<Bytes> pending;  // stdin not yet taken by the pipe, in order
  // How many bytes of the first pending chunk are already written.
  std::size_t pending_offset = 0;
  // The close was asked for but waits for the pending bytes; input_closed below means it has
  // happened.
  bool close_requested = false;
  bool input_closed = false;
  bool watching_input = false;
  // Holds one signal, so a second one sent before the start replaces the first.
  int signal_before_start = 0;
  std::optional<SpawnSpec::Size> terminal;  // its size, on a terminal
  bool size_changed = false;                // before it started
};

GuestProcesses::GuestProcesses(EventLoop& loop, Prepare prepare, Emit emit)
    : loop_(loop), prepare_(std::move(prepare)), emit_(std::move(emit)) {}

GuestProcesses::~GuestProcesses() {
  for (auto& [id, p] : processes_) {
    // Watches are keyed by descriptor number, so they are removed while the descriptors are still
    // open. No exit is emitted here.
    for (auto& fd : p->out)
      if (fd) loop_.unwatch(fd.get());
    if (p->in) loop_.unwatch(p->in.get());
  }
  processes_.clear();
  by_tag_.clear();
  sandbox_.reset();
}

int GuestProcesses::signal_number(const std::string& name) {
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // A number outside 1 to NSIG - 1 gives 0, also when it overflows, since strtol then returns
    // its largest value.
    const long n = std::strtol(name.c_str(), nullptr, 10);
    return n > 0 && n < NSIG ? static_cast<int>(n) : 0;
  }
  const std::string bare = name.starts_with("SIG") ? name.substr(3) : name;
  // "SIGTERM" and "TERM" both match the abbreviation of 15. The search is case-sensitive and stops
  // before the real-time signals, which can be given by number only.
  for (int s = 1; s < SIGRTMIN; ++s)
    if (const char* abbrev = ::sigabbrev_np(s); abbrev && bare == abbrev) return s;
  return 0;
}

std::optional<SpawnSpec::Size> GuestProcesses::terminal_of(const std::map<std::string, std::string>& env) {
  auto tty = env.find("KORVANE_EXEC_TTY");
  if (tty == env.end() || tty->second != "1") return std::nullopt;
  SpawnSpec::Size size;
  auto read = [&](const char* key, std::uint16_t& into) {
    auto it = env.find(key);
    if (it == env.end()) return;
    std::uint16_t n = 0;
    const auto& t = it->second;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole value must be a number that fits 16 bits: "80x" or "70000" leaves the size's
    // default in place.
    if (ec == std::errc() && end == t.data() + t.size()) into = n;
  };
  read("COLUMNS", size.cols);
  read("LINES", size.rows);
  return size;
}

Sandbox* GuestProcesses::sandbox(std::string& error) {
  // One sandbox serves all processes until it is lost or ended; the next call then makes another.
  // A failure is not remembered, so each later call asks prepare_ again.
  if (sandbox_) return sandbox_.get();
  auto config = prepare_();
  if (!config) {
    error = config.error();
    return nullptr;
  }
  auto made = Sandbox::start(loop_, *config,
                             {[this](std::uint64_t tag, std::int32_t code) { exited(tag, code); }, [this] { lost(); }});
  if (!made) {
    error = made.error();
    return nullptr;
  }
  sandbox_ = std::move(*made);
  return sandbox_.get();
}

void GuestProcesses::execute(const ExecuteRequest& request, Respond respond) {
  if (!request.command || request.command->empty())
    return respond(RejectedResponse{"EINVAL", "ExecuteRequest without a command"});
  if (processes_.contains(request.process_id))
    return respond(RejectedResponse{"EEXIST", "process id already in use: " + request.process_id});
  std::string error;
  Sandbox* box = sandbox(error);
  if (!box) return respond(RejectedResponse{"ENOSYS", "the VM's sandbox cannot start: " + error});

  SpawnSpec spec;
  spec.argv.push_back(*request.command);
  spec.argv.insert(spec.argv.end(), request.args.begin(), request.args.end());
  // Defaults come first so that the request can replace them, and the map keeps one value per
  // name. PWD is set after the merge, so it agrees with the working directory whatever the request
  // says.
  std::map<std::string, std::string> env{{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/tmp/.korvane/vm/bin"},
                                         {"HOME", "/root"},
                                         {"TERM", "xterm-256color"},
                                         {"LANG", "C.UTF-8"}};
  for (const auto& [k, v] : request.env) env[k] = v;
  spec.cwd = request.cwd.value_or(kDefaultCwd);
  env["PWD"] = spec.cwd;
  for (const auto& [k, v] : env) spec.env.push_back(k + "=" + v);
  // Taken from the merged environment, the same one the process will see.
  spec.pty = terminal_of(env);

  auto owned = std::make_unique<Process>();
  Process& p = *owned;
  p.id = request.process_id;
  p.tag = next_tag_++;
  p.command = *request.command;
  p.terminal = spec.pty;
  // Registered before the spawn, so that input, signals and a resize sent before the start, or an
  // exit, find their process.
  processes_.emplace(p.id, std::move(owned));
  by_tag_.emplace(p.tag, &p);
  const std::string id = p.id;
  box->spawn(p.tag, spec, [this, id, respond = std::move(respond)](std::expected<Spawned, SpawnError> result) {
    Process* p = find(id);
    if (!p) return respond(RejectedResponse{"ESRCH", "process ended before it started: " + id});
    if (!result) {
      // Both entries go, so the id can be used again after a failed start.
      by_tag_.erase(p->tag);
      processes_.erase(id);
      return respond(RejectedResponse{errno_word(result.error().code), result.error().message});
    }
    const std::int32_t pid = result->pid;
    // Answered before the pipes are watched: the host learns of the start ahead of any output
    // event.
    respond(ProcessStartedResponse{id, static_cast<std::uint32_t>(pid)});
    started(*p, std::move(*result));
  });
}

void GuestProcesses::started(Process& p, Spawned spawned) {
  p.pid = spawned.pid;
  if (spawned.fds.size() == 3) {
    p.in = std::move(spawned.fds[0]);
    p.out[0] = std::move(spawned.fds[1]);
    p.out[1] = std::move(spawned.fds[2]);
  } else if (spawned.fds.size() == 1) {
    // The terminal: read and written through two descriptors, one watch each.
    p.in = UniqueFd(::fcntl(spawned.fds[0].get(), F_DUPFD_CLOEXEC, 0));
    p.out[0] = std::move(spawned.fds[0]);
  }
  // Both read_chunk and flush_stdin go on until EAGAIN; on a blocking descriptor they would stall
  // the whole loop.
  for (auto* fd : {&p.in, &p.out[0], &p.out[1]})
    if (*fd) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  const std::string id = p.id;
  for (int stream = 0; stream < 2; ++stream) {
    if (!p.out[stream]) continue;
    loop_.watch(p.out[stream].get(), EPOLLIN, [this, id, stream](std::uint32_t) {
      if (Process* q = find(id)) on_output(*q, stream);
    });
  }
  // What was asked before the start is applied now: first the size, then the signal, then the
  // queued input and a close waiting behind it.
  if (p.size_changed) set_size(p);
  if (p.signal_before_start && sandbox_) sandbox_->signal(p.pid, p.signal_before_start);
  flush_stdin(p);
}

// One chunk per wake-up keeps the streams of all processes moving.
void GuestProcesses::on_output(Process& p, int stream) { read_chunk(p, stream); }

// Returns true only when it has emitted a chunk, so that a caller can repeat it until the pipe is
// empty. On a terminal the second stream has no descriptor and this returns false at once.
bool GuestProcesses::read_chunk(Process& p, int stream) {
  UniqueFd& fd = p.out[stream];
  if (!fd) return false;
  Bytes chunk(kChunk);
  ssize_t n;
  do n = ::read(fd.get(), chunk.data(), chunk.size());
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return false;
  // End of file, or an error such as the EIO a terminal gives once its other side is closed: the
  // stream is finished either way. The watch goes before the descriptor.
  if (n <= 0) {
    loop_.unwatch(fd.get());
    fd.reset();
    return false;
  }
  chunk.resize(static_cast<std::size_t>(n));
  emit_(v1::ProcessOutputEvent{p.id, stream == 0 ? ProcessOutputChannel::Stdout : ProcessOutputChannel::Stderr,
                               std::move(chunk)});
  return true;
}

void GuestProcesses::flush_stdin(Process& p) {
  // Before the start there is no descriptor yet, and the queue simply waits for started().
  if (!p.in) return;
  while (!p.pending.empty()) {
    const Bytes& front = p.pending.front();
    ssize_t n = ::write(p.in.get(), front.data() + p.pending_offset, front.size() - p.pending_offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The pipe is full, so the rest waits for EPOLLOUT. The flag keeps a later write_stdin from
      // adding a second watch.
      if (!p.watching_input) {
        const std::string id = p.id;
        loop_.watch(p.in.get(), EPOLLOUT, [this, id](std::uint32_t) {
          if (Process* q = find(id)) flush_stdin(*q);
        });
        p.watching_input = true;
      }
      return;
    }
    if (n < 0) {  // the reader is gone (EPIPE): what is left has nowhere to go
      p.pending.clear();
      close_input(p);
      return;
    }
    // A write may take part of a chunk: if 65536 of 100000 bytes go in, the offset becomes 65536
    // and the next write sends the other 34464.
    p.pending_offset += static_cast<std::size_t>(n);
    if (p.pending_offset == front.size()) {
      p.pending.pop_front();
      p.pending_offset = 0;
    }
  }
  // With nothing left to send, a pipe with room would wake the loop again and again, so the watch
  // is dropped.
  if (p.watching_input) {
    loop_.unwatch(p.in.get());
    p.watching_input = false;
  }
  // Reached only with an empty queue, so the reader gets all the input before its end of file.
  if (p.close_requested) close_input(p);
}

void GuestProcesses::set_size(Process& p) {
  if (!p.in || !p.terminal) return;
  winsize size{};
  size.ws_col = p.terminal->cols;
  size.ws_row = p.terminal->rows;
  ::ioctl(p.in.get(), TIOCSWINSZ, &size);  // the kernel tells the foreground group (SIGWINCH)
}

ResponsePayload GuestProcesses::resize(const ResizePtyRequest& request) {
  Process* p = find(request.process_id);
  if (!p) return no_process(request.process_id);
  if (!p->terminal) return RejectedResponse{"ENOTTY", "not on a terminal: " + request.process_id};
  p->terminal = SpawnSpec::Size{request.cols, request.rows};
  // The spawn request already carries the earlier size, so a change before the start is noted for
  // started() to apply.
  if (p->pid) set_size(*p);
  else p->size_changed = true;
  return PtyResizedResponse{request.process_id, request.cols, request.rows};
}

// May be called more than once. It marks the input closed even without a descriptor, and later
// writes are then refused with EPIPE.
void GuestProcesses::close_input(Process& p) {
  if (p.in) {
    if (p.watching_input) loop_.unwatch(p.in.get());
    p.watching_input = false;
    p.in.reset();
  }
  p.input_closed = true;
}

ResponsePayload GuestProcesses::write_stdin(const WriteStdinRequest& request) {
  Process* p = find(request.process_id);
  // Input for a process that has gone (or never was) has nowhere to go; the
  // host does not look at this answer, and the transport's tests use it as
  // an echo of the process id and byte count.
  if (!p) return StdinWrittenResponse{request.process_id, request.chunk.size()};
  if (p->close_requested || p->input_closed)
    return RejectedResponse{"EPIPE", "standard input is closed: " + request.process_id};
  // Always queued before flushing, even when the pipe has room, so that bytes keep their order
  // behind a partly written chunk.
  if (!request.chunk.empty()) p->pending.push_back(request.chunk);
  flush_stdin(*p);
  return StdinWrittenResponse{request.process_id, request.chunk.size()};
}

ResponsePayload GuestProcesses::close_stdin(const CloseStdin& request) {
  Process* p = find(request.process_id);
  if (!p) return no_process(request.process_id);
  if (p->terminal) {
    // A terminal stays open for its output; the end of input is typed (^D).
    p->pending.push_back(Bytes{0x04});
    // No close is recorded for a terminal, so later writes are still accepted after the typed
    // character.
    if (p->pid) flush_stdin(*p);
    return StdinClosedResponse{request.process_id};
  }
  // A request to close before the start is only recorded; the flush in started() carries it out.
  p->close_requested = true;
  if (p->pid) flush_stdin(*p);
  return StdinClosedResponse{request.process_id};
}

ResponsePayload GuestProcesses::kill(const KillProcess& request) {
  Process* p = find(request.process_id);
  if (!p) return no_process(request.process_id);
  const int signo = signal_number(request.signal);
  // 0 stands for an unknown name, so signal 0 itself is refused too.
  if (!signo) return RejectedResponse{"EINVAL", "unknown signal: " + request.signal};
  if (!p->pid) p->signal_before_start = signo;
  else if (sandbox_) sandbox_->signal(p->pid, signo);
  return ProcessKilledResponse{request.process_id};
}

void GuestProcesses::spawn_served(const SpawnSpec& spec, Sandbox::SpawnDone done,
                                  std::function<void(std::int32_t)> exited) {
  std::string error;
  Sandbox* box = sandbox(error);
  if (!box) return done(std::unexpected(SpawnError{ENOSYS, "the VM's sandbox cannot start: " + error}));
  const std::uint64_t tag = next_tag_++;
  // Registered before the spawn so that an early exit finds its callback. If the spawn fails the
  // entry is dropped, and only `done` hears of it.
  served_.emplace(tag, std::move(exited));
  box->spawn(tag, spec, [this, tag, done = std::move(done)](std::expected<Spawned, SpawnError> result) {
    if (!result) served_.erase(tag);
    done(std::move(result));
  });
}

void GuestProcesses::signal_served(std::int32_t pid, int signo) {
  if (sandbox_) sandbox_->signal(pid, signo);
}

void GuestProcesses::exited(std::uint64_t tag, std::int32_t code) {
  if (auto served = served_.find(tag); served != served_.end()) {
    // Moved out and erased before the call, because the callback may start another served process
    // and change the map.
    auto report = std::move(served->second);
    served_.erase(served);
    return report(code);
  }
  auto it = by_tag_.find(tag);
  // A tag that is no longer known has already been reported, or failed to start; it is ignored.
  if (it == by_tag_.end()) return;
  Process& p = *it->second;
  // Output written before the exit is in the pipes now: it goes first. What
  // a process left running in the background writes later is not awaited.
  for (int stream = 0; stream < 2; ++stream) {
    while (read_chunk(p, stream)) {
    }
    if (p.out[stream]) loop_.unwatch(p.out[stream].get());
  }
  close_input(p);
  // Copied because erasing the process frees `p`. The event goes last, when the id is already free
  // for a new process.
  const std::string id = p.id;
  by_tag_.erase(it);
  processes_.erase(id);
  emit_(ProcessExitedEvent{id, code});
}

void GuestProcesses::lost() {
  // Called from inside the sandbox's own handler: it goes once that returns.
  loop_.post([gone = std::shared_ptr<Sandbox>(std::move(sandbox_))] {});
  // The tags are collected first, since exited() erases from the maps being walked. Processes
  // without a pid are left out, as their start has not been answered.
  std::vector<std::uint64_t> tags;
  for (auto& [tag, p] : by_tag_)
    if (p->pid) tags.push_back(tag);
  for (auto& [tag, report] : served_) tags.push_back(tag);
  // sandbox_ is already empty here, so a callback that starts a process brings up a new sandbox
  // instead of using the lost one.
  for (auto tag : tags) exited(tag, kKilled);
}

void GuestProcesses::end_all() {
  if (!sandbox_) return;
  std::vector<std::uint64_t> tags;
  for (auto& [tag, p] : by_tag_)
    if (p->pid) tags.push_back(tag);
  for (auto& [tag, report] : served_) tags.push_back(tag);
  // Unlike in lost(), the sandbox is still there while the last output is read and the exits are
  // reported; it goes afterwards.
  for (auto tag : tags) exited(tag, kKilled);
  sandbox_.reset();
}

void GuestProcesses::snapshot(Respond respond) {
  if (!sandbox_) return respond(ProcessSnapshotResponse{});
  sandbox_->snapshot([this, respond = std::move(respond)](std::vector<GuestProcessInfo> seen) {
    std::map<std::uint32_t, std::string> ids;
    // Built when the answer arrives, so it reflects the processes known at that moment. A pid not
    // in it, such as a child of a started process, gets an empty id.
    for (auto& [id, p] : processes_)
      if (p->pid) ids[static_cast<std::uint32_t>(p->pid)] = id;
    ProcessSnapshotResponse out;
    for (auto& info : seen) {
      ProcessSnapshotEntry e;
      auto it = ids.find(info.pid);
      e.process_id = it == ids.end() ? std::string() : it->second;
      e.pid = info.pid;
      e.ppid = info.ppid;
      e.pgid = info.pgid;
      e.sid = info.sid;
      e.driver = "native";
      // The first argument is the command and the others follow: {"ls", "-l"} gives "ls" and
      // {"-l"}. An empty list gives both empty.
      e.command = info.args.empty() ? std::string() : info.args[0];
      e.args = info.args.size() > 1 ? std::vector<std::string>(info.args.begin() + 1, info.args.end())
                                    : std::vector<std::string>{};
      e.cwd = info.cwd;
      // The state is the letter from the kernel's process status: Z and X have ended, T and t are
      // stopped, and others such as R, S or D count as running.
      e.status = info.state == 'Z' || info.state == 'X' ? ProcessSnapshotStatus::Exited
                 : info.state == 'T' || info.state == 't' ? ProcessSnapshotStatus::Stopped
                                                          : ProcessSnapshotStatus::Running;
      out.processes.push_back(std::move(e));
    }
    respond(std::move(out));
  });
}

void GuestProcesses::socket_inside(int domain, int type, Sandbox::SocketDone done) {
  // Does not bring up a sandbox: with no guest running, nothing could be listening, so it answers
  // as a refused connection.
  if (!sandbox_) return done(std::unexpected(SpawnError{ECONNREFUSED, "no guest process runs"}));
  sandbox_->socket_inside(domain, type, std::move(done));
}

// The pointer is good until the entry is erased; other insertions and removals do not move the
// Process.
GuestProcesses::Process* GuestProcesses::find(const std::string& id) {
  auto it = processes_.find(id);
  return it == processes_.end() ? nullptr : it->second.get();
}

}  // namespace korvane::devsidecar
