// The guest processes of one VM, as the protocol names them: started in the
// VM's sandbox (brought up on first use), their output sent as events in
// order per stream, then their exit; standard input written in order. A
// process whose environment holds KORVANE_EXEC_TTY=1 runs on a terminal of
// COLUMNS x LINES, whose output is its standard output.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sandbox/sandbox.hpp"
#include "sidecar-protocol/events.hpp"
#include "sidecar-protocol/responses.hpp"

namespace korvane::devsidecar {

class GuestProcesses {
 public:
  using Emit = std::function<void(protocol::EventPayload)>;  // under the VM's scope
  using Respond = std::function<void(protocol::ResponsePayload)>;
  // The sandbox's settings, asked for when the sandbox is first needed.
  using Prepare = std::function<std::expected<SandboxConfig, std::string>()>;

  GuestProcesses(EventLoop& loop, Prepare prepare, Emit emit);
  ~GuestProcesses();  // ends every process, silently
  GuestProcesses(const GuestProcesses&) = delete;
  GuestProcesses& operator=(const GuestProcesses&) = delete;

  void execute(const protocol::ExecuteRequest& request, Respond respond);
  protocol::ResponsePayload write_stdin(const protocol::WriteStdinRequest& request);
  protocol::ResponsePayload close_stdin(const protocol::CloseStdin& request);
  protocol::ResponsePayload kill(const protocol::KillProcess& request);
  protocol::ResponsePayload resize(const protocol::ResizePtyRequest& request);
  void snapshot(Respond respond);
  // An unconnected socket in the VM's network; fails when no sandbox runs.
  void socket_inside(int domain, int type, Sandbox::SocketDone done);
  // Ends the sandbox: each running process reports its exit (killed).
  void end_all();

  // A process that its caller serves itself (an agent): its pipes go to
  // `done`, its exit code to `exited` (not as events). `signal` reaches its
  // process group.
  void spawn_served(const SpawnSpec& spec, Sandbox::SpawnDone done, std::function<void(std::int32_t)> exited);
  void signal_served(std::int32_t pid, int signo);

  // The signal number for a protocol name ("SIGTERM", "TERM", "15"), or 0.
  static int signal_number(const std::string& name);
  // The terminal asked for by a process's environment, if any.
  static std::optional<SpawnSpec::Size> terminal_of(const std::map<std::string, std::string>& env);

 private:
  struct Process;
  Sandbox* sandbox(std::string& error);
  void started(Process& p, Spawned spawned);
  void on_output(Process& p, int stream);
  bool read_chunk(Process& p, int stream);
  void flush_stdin(Process& p);
  void close_input(Process& p);
  void set_size(Process& p);
  void exited(std::uint64_t tag, std::int32_t code);
  void lost();
  Process* find(const std::string& id);

  EventLoop& loop_;
  Prepare prepare_;
  Emit emit_;
  std::unique_ptr<Sandbox> sandbox_;
  std::map<std::string, std::unique_ptr<Process>> processes_;  // by wire process id
  std::map<std::uint64_t, Process*> by_tag_;
  std::map<std::uint64_t, std::function<void(std::int32_t)>> served_;  // by tag: their exits
  std::uint64_t next_tag_ = 1;
};

}  // namespace korvane::devsidecar
