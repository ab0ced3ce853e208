/*
 * Runs ACP agents as child processes and relays between them and the host. Host requests become
 * JSON-RPC lines on an agent's stdin; its stdout lines become replies, events or calls to the
 * host. One thread polls the pipes and works on the agent, session and host-call tables, while
 * requests, host answers and spawn results reach it as closures queued by post(). A new agent must
 * answer initialize and session/new before its session is registered. Ending an agent only kills
 * it: finish() cleans up and settles unanswered requests once the exit is seen.
 */
#include "acp_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent_lines.hpp"
#include "agent_process.hpp"
#include "sidecar-protocol/wire_frame_codec.hpp"

namespace korvane::devsidecar {

using namespace korvane::acp;
using protocol::ExtEnvelope;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kStderrTail = 2048;  // quoted in the error of an agent that dies early

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An absent value stays absent, while a present JSON null becomes the text "null".
std::optional<std::string> text_of(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  return value->dump();
}

// Optional JSON text from the host; a text that is not JSON is passed over.
Json json_or(const std::string& text, Json fallback) {
  auto value = parse_agent_json(text);
  return value ? std::move(*value) : std::move(fallback);
}

// The exit code wins when there is one; `signal` counts only without it.
std::string exit_text(const std::optional<std::int32_t>& code, int signal) {
  if (code) return "exited with code " + std::to_string(*code);
  return "was killed by signal " + std::to_string(signal);
}

// Reads what `fd` holds until it would block, chunk by chunk, while `take`
// returns true; at the end of the stream closes it and sets it to -1.
template <class Take>
void drain(int& fd, Take take) {
  char buffer[65536];
  // A stream closed earlier has fd -1, so draining it again does nothing. The exit paths rely on
  // this when they read both streams a last time.
  while (fd >= 0) {
    long n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // End of stream and any other read error are handled alike. Setting the fd to -1 takes it out
    // of the poll set, where a hung-up pipe would wake the loop over and over.
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    // Stopping early leaves the rest in the pipe for a later call.
    if (!take(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
  }
}

// The agent's option for a permission reply word: the first offered option
// whose id or kind names it, else the kind's own id.
Json permission_outcome(const std::string& reply, const Json& params) {
  struct Kind {
    const char* word;
    const char* kind;
  };
  // Any word other than "once" and "always" counts as a rejection.
  Kind k = reply == "once" ? Kind{"once", "allow_once"} : reply == "always" ? Kind{"always", "allow_always"}
                                                                            : Kind{"reject", "reject_once"};
  std::string chosen = k.kind;
  if (params.is_object() && params.contains("options") && params["options"].is_array()) {
    for (const auto& o : params["options"]) {
      if (!o.is_object() || !o.contains("optionId") || !o["optionId"].is_string()) continue;
      const std::string option = o["optionId"];
      const bool kind = o.contains("kind") && o["kind"].is_string() && o["kind"] == k.kind;
      // For the reply "once", an option with id "yes" and kind "allow_once" matches by its kind,
      // and "yes" is chosen. If nothing matches, the answer carries "allow_once" itself.
      if (option == k.word || option == k.kind || kind) {
        chosen = option;
        break;
      }
    }
  }
  return {{"outcome", {{"outcome", "selected"}, {"optionId", chosen}}}};
}

}  // namespace

// One agent from create() until it is dropped from the table. It is held by shared_ptr because
// finish() may erase it from the table while a caller is still working with it.
struct AcpRelay::Agent {
  Agent(std::size_t max_line) : lines(max_line) {}

  std::string process_id, agent_type, vm_id;
  protocol::OwnershipScope scope;  // of the create request: events and host calls go under it
  AgentChild child;
  LineSplitter lines;
  std::string to_agent;  // written as the pipe takes it
  std::string stderr_tail;

  // Agent requests waiting for their answers, by JSON-RPC id.
  enum class Step { Initialize, NewSession, Call };
  // What to do with an answer once it comes. `origin` is the host request to reply to, and
  // `params` is kept so that a successful mode change can be applied to the state reported here.
  struct Waiting {
    Step step;
    Origin origin;
    std::string method;
    Json params;
  };
  std::map<std::int64_t, Waiting> waiting;
  // Ids belong to one agent, so two agents may both have a request 1 open.
  std::int64_t next_id = 1;
  Json new_session_params;  // sent once initialize is answered

  std::string session_id;
  std::chrono::steady_clock::time_point start_deadline;  // for initialize and session/new
  bool starting = true;   // until the spawner has answered
  bool created = false;   // session/new answered and registered
  bool closed = false;    // by the host, or given up: no exit event
  // The exit has been handled and the fds are closed. A created agent stays in the table after
  // this, so its state can still be asked for.
  bool reaped = false;
  // The VM is gone, so finish() drops the agent even if its session had been created.
  bool disposed = false;
  std::string failure;    // why the relay ended the agent
  // Stays empty when a signal ended the agent.
  std::optional<std::int32_t> exit_code;

  std::optional<Json> modes;
  std::vector<Json> config_options;
  std::optional<Json> capabilities, info;
  // Texts the agent asks to have handed on verbatim (see the malformed agent).
  std::optional<std::string> raw_modes;
  // An empty list differs from none: once set, it replaces the parsed options even with no
  // entries.
  std::optional<std::vector<std::string>> raw_config_options;
};

AcpRelay::AcpRelay(Send send, Flush flush, std::size_t max_line, Spawner spawner, std::chrono::milliseconds start_limit)
    : send_(std::move(send)),
      flush_(std::move(flush)),
      max_line_(max_line),
      spawner_(std::move(spawner)),
      start_limit_(start_limit) {
  // Only the exact value "callback" turns permission requests into their own callback type.
  // Otherwise they travel like any other agent request.
  const char* permission = std::getenv("KORVANE_DEV_SIDECAR_ACP_PERMISSION");
  permission_callbacks_ = permission && std::string_view(permission) == "callback";
  // Writes to an agent that is gone fail with EPIPE instead of killing us.
  ::signal(SIGPIPE, SIG_IGN);
  // Non-blocking at both ends: the loop empties the pipe by reading until it fails, and post()
  // must not hang on a full one.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  // Started last, because run() uses the wake pipe and the settings above at once.
  thread_ = std::thread([this] { run(); });
}

AcpRelay::~AcpRelay() {
  // Setting the flag through the queue lets tasks posted earlier run first and keeps the write on
  // the relay thread. The pipe is closed only after the join, as the loop polls it until then.
  post([this] { stopping_ = true; });
  thread_.join();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

// Queues work for the relay thread and may be called from that thread too. The task goes in before
// the wake byte, so a loop that sees the byte also finds the task.
void AcpRelay::post(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);  // a full pipe already wakes the thread
}

// Decoding happens on the caller's thread and everything else on the relay thread. A decoding
// error is queued as well, so it is answered in turn with other requests.
void AcpRelay::request(const protocol::RequestFrame& frame, const ExtEnvelope& envelope) {
  Origin origin{frame.request_id, frame.ownership};
  auto decoded = deserialize<AcpRequest>(envelope.payload);
  post([this, origin = std::move(origin), decoded = std::move(decoded)]() mutable {
    if (!decoded) return error(origin, "invalid_request", "invalid ACP request: " + decoded.error());
    serve(origin, std::move(*decoded));
  });
}

bool AcpRelay::take_answer(const protocol::SidecarResponseFrame& frame) {
  // Host calls count down from kFirstHostCall, so a larger id is not one of this relay's. True
  // means only that the id is in that range; the call itself may already be gone.
  if (frame.request_id > kFirstHostCall) return false;
  post([this, id = frame.request_id, payload = frame.payload] { host_answered(id, payload); });
  return true;
}

// Sessions of the VM stop being found at once. Agents that have already exited are erased here,
// while the others stay in the table until finish() or started() removes them.
void AcpRelay::dispose_vm(const std::string& vm_id) {
  post([this, vm_id] {
    for (auto it = agents_.begin(); it != agents_.end();) {
      Agent& agent = *it->second;
      if (agent.vm_id != vm_id) {
        ++it;
        continue;
      }
      agent.disposed = true;
      agent.closed = true;
      if (!agent.session_id.empty()) sessions_.erase(agent.session_id);
      if (agent.reaped) {
        it = agents_.erase(it);
      } else {
        // Does nothing to an agent still starting; `closed` makes started() kill it when the child
        // arrives.
        end(agent);
        ++it;
      }
    }
  });
}

// ---- the relay thread -------------------------------------------------------

void AcpRelay::run() {
  enum Which { Stdin, Stdout, Stderr, Exit };
  std::vector<pollfd> fds;
  std::vector<std::pair<std::shared_ptr<Agent>, Which>> owners;
  for (;;) {
    // Rebuilt each round because agents and their fds come and go. fds[i] and owners[i] belong
    // together, and slot 0 is the wake pipe, which has no agent.
    fds.assign(1, pollfd{wake_[0], POLLIN, 0});
    owners.assign(1, {nullptr, Exit});
    for (auto& [id, agent] : agents_) {
      if (agent->reaped) continue;
      auto add = [&](int fd, short events, Which which) {
        if (fd < 0) return;
        fds.push_back(pollfd{fd, events, 0});
        // Holding the shared_ptr keeps the agent valid for this round even if a task or an earlier
        // handler erases it from the table.
        owners.emplace_back(agent, which);
      };
      // Asked for only while text is pending; an empty pipe is nearly always writable and would
      // keep poll from sleeping.
      if (!agent->to_agent.empty()) add(agent->child.stdin_fd, POLLOUT, Stdin);
      add(agent->child.stdout_fd, POLLIN, Stdout);
      add(agent->child.stderr_fd, POLLIN, Stderr);
      add(agent->child.pidfd, POLLIN, Exit);
    }
    flush_();
    if (::poll(fds.data(), fds.size(), time_out_starts()) < 0 && errno != EINTR) return;

    if (fds[0].revents) {
      // The pipe is emptied before the queue is taken. The other way round, a task posted in
      // between would lose its wake byte and sit there until something else woke the loop.
      char sink[256];
      while (::read(wake_[0], sink, sizeof sink) > 0) {
      }
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(tasks_mutex_);
        // The tasks run after the lock is released, because some post again: create() without a
        // spawner does, and would deadlock on the mutex.
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) task();
      if (stopping_) break;
    }
    // Checked again after the wait, so a start whose deadline has just passed fails before its
    // output is read. An answer that comes too late then finds nothing waiting.
    time_out_starts();
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Agent& agent = *owners[i].first;
      // A task or an earlier handler in this round may have finished the agent and closed its fds.
      if (agent.reaped) continue;
      switch (owners[i].second) {
        case Stdin: flush_agent(agent); break;
        case Stdout: read_stdout(agent); break;
        case Stderr: read_stderr(agent); break;
        case Exit: {
          // Everything the agent wrote before it died comes first.
          read_stdout(agent);
          read_stderr(agent);
          int status = 0;
          // WNOHANG keeps the loop from blocking. If the child cannot be collected yet, the pidfd
          // is polled again next round.
          if (::waitpid(agent.child.pid, &status, WNOHANG) != agent.child.pid) break;
          if (WIFEXITED(status)) finish(agent, WEXITSTATUS(status), 0);
          else finish(agent, std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
          break;
        }
      }
    }
  }
  flush_();
  // Shutting down: no agent outlives the sidecar.
  for (auto& [id, agent] : agents_) {
    if (agent->reaped || agent->starting) continue;
    agent->child.signal(SIGKILL);
    // SIGKILL cannot be caught, so a blocking wait is acceptable here. A child without a pidfd is
    // not waited for, as its exit is reported through exited().
    if (agent->child.pidfd >= 0) ::waitpid(agent->child.pid, nullptr, 0);
    for (int fd : {agent->child.pidfd, agent->child.stdin_fd, agent->child.stdout_fd, agent->child.stderr_fd})
      if (fd >= 0) ::close(fd);
  }
}

// Sends each request type to its handler at compile time. A type without one is answered with an
// error that names its record, so the host is not left waiting.
void AcpRelay::serve(const Origin& origin, AcpRequest request) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, AcpCreateSessionRequest>) create(origin, std::move(r));
        else if constexpr (std::is_same_v<R, AcpSessionRequest>) call(origin, std::move(r));
        else if constexpr (std::is_same_v<R, AcpGetSessionStateRequest>) state(origin, r);
        else if constexpr (std::is_same_v<R, AcpCloseSessionRequest>) close(origin, r);
        else error(origin, "unsupported", "dev sidecar does not support " + std::string(protocol::bare::record_name<R>()));
      },
      request);
}

// Registers the agent, has it spawned and queues initialize. The host gets its answer later: from
// on_answer() when session/new succeeds or a step fails, or from the spawn, timeout or exit path.
void AcpRelay::create(const Origin& origin, AcpCreateSessionRequest request) {
  const auto* vm = std::get_if<protocol::VmOwnership>(&origin.ownership);
  if (!vm) return error(origin, "invalid_scope", "ACP sessions are created under a VM scope");

  AgentLaunch launch;
  launch.argv = {request.agent_type};
  launch.argv.insert(launch.argv.end(), request.args.begin(), request.args.end());
  std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/"},
                                         {"LANG", "C.UTF-8"}};
  // The request overrides the defaults, and the map keeps one entry per name: a request with
  // PATH=/opt/bin yields that PATH alone, beside the default HOME and LANG.
  for (const auto& [k, v] : request.env) env[k] = v;
  for (const auto& [k, v] : env) launch.env.push_back(k + "=" + v);
  launch.cwd = request.cwd;

  auto agent = std::make_shared<Agent>(max_line_);
  agent->process_id = "acp-agent-" + std::to_string(next_process_++);
  agent->agent_type = request.agent_type;
  agent->vm_id = vm->vm_id;
  agent->scope = origin.ownership;
  // One deadline covers the spawn, initialize and session/new together.
  agent->start_deadline = std::chrono::steady_clock::now() + start_limit_;
  Json meta = {{"korvane/skipOsInstructions", request.skip_os_instructions}};
  if (request.additional_instructions) meta["korvane/additionalInstructions"] = *request.additional_instructions;
  agent->new_session_params = {{"cwd", request.cwd},
                               {"mcpServers", json_or(request.mcp_servers, Json::array())},
                               {"_meta", std::move(meta)}};
  // Must be in the table before the spawn, since started() and exited() look the agent up by id.
  // The callbacks capture that id and no pointer, as the agent may be gone when they run.
  agents_[agent->process_id] = agent;

  // The answers come back through the relay's queue, whoever gives them.
  Started on_started = [this, id = agent->process_id](std::expected<AgentChild, std::string> child) {
    post([this, id, child = std::move(child)]() mutable { started(id, std::move(child)); });
  };
  Exited on_exit = [this, id = agent->process_id](std::int32_t code) { post([this, id, code] { exited(id, code); }); };
  if (spawner_) {
    spawner_(vm->vm_id, std::move(launch), std::move(on_started), std::move(on_exit));
  } else {
    // Without a spawner the child is started directly and the requested cwd is not applied to the
    // process. The agent still learns it from the session/new parameters.
    launch.argv = dev_agent_argv(launch.argv, false);
    launch.cwd.clear();
    on_started(spawn_agent(launch));
  }

  Json params = {{"protocolVersion", request.version},
                 {"clientCapabilities", json_or(request.client_capabilities, Json::object())},
                 {"clientInfo", {{"name", "korvane-dev-sidecar"}, {"version", "1"}}}};
  // The child is not attached yet, so write_agent() only buffers this line and started() sends it.
  auto id = send_agent(*agent, "initialize", &params);
  agent->waiting[id] = {Agent::Step::Initialize, origin, "initialize", {}};
}

// Passes a session method on to the agent. Apart from the two methods answered here, the reply is
// sent when on_answer() sees the matching id.
void AcpRelay::call(const Origin& origin, AcpSessionRequest request) {
  Agent* agent = find_session(request.session_id);
  if (!agent) return error(origin, "session_not_found", "no ACP session " + request.session_id);
  if (agent->closed || agent->reaped)
    return error(origin, "session_closed", "ACP session " + request.session_id + " has ended");

  std::optional<Json> params;
  if (request.params) {
    auto parsed = parse_agent_json(*request.params);
    if (!parsed) return error(origin, "invalid_params", "session params are not JSON: " + parsed.error());
    params = std::move(*parsed);
  }
  if (request.method == "session/cancel") {
    // A notification in ACP: nothing comes back, so the answer is ours.
    send_agent(*agent, request.method, params ? &*params : nullptr, true);
    return reply(origin, AcpSessionRpcResponse{request.session_id, R"({"id":null,"jsonrpc":"2.0","result":null})"});
  }
  if (request.method == "request/permission") {
    // Permission questions are the host's to answer; none waits here.
    std::string permission = params && params->is_object() ? params->value("permissionId", "") : "";
    Json answer = {{"jsonrpc", "2.0"},
                   {"id", nullptr},
                   {"error", {{"code", -32602}, {"message", "no pending permission request: " + permission}}}};
    return reply(origin, AcpSessionRpcResponse{request.session_id, answer.dump()});
  }
  auto id = send_agent(*agent, request.method, params ? &*params : nullptr);
  // Recording this after the send is no race: answers are read on this same thread, in a later
  // step of the loop.
  agent->waiting[id] = {Agent::Step::Call, origin, request.method, params.value_or(Json())};
}

// Also answers for sessions that were closed or whose agent has exited; state_of() marks them
// closed.
void AcpRelay::state(const Origin& origin, const AcpGetSessionStateRequest& request) {
  Agent* agent = find_session(request.session_id);
  if (!agent) return error(origin, "session_not_found", "no ACP session " + request.session_id);
  reply(origin, state_of(*agent));
}

// Closing twice is harmless: the second call only repeats the reply. The session stays registered,
// so its state can still be read and its id still counts as in use.
void AcpRelay::close(const Origin& origin, const AcpCloseSessionRequest& request) {
  Agent* agent = find_session(request.session_id);
  if (!agent) return error(origin, "session_not_found", "no ACP session " + request.session_id);
  if (!agent->closed) {
    agent->closed = true;
    for (auto& [id, waiting] : agent->waiting)
      error(waiting.origin, "session_closed", "ACP session " + request.session_id + " was closed");
    // Cleared because these requests are now answered; finish() would otherwise answer them a
    // second time.
    agent->waiting.clear();
    end(*agent);
  }
  reply(origin, AcpSessionClosedResponse{request.session_id});
}

// Turns the host's answer into the JSON-RPC response the agent is waiting for. An unusable answer
// becomes an error with code -32603, so the agent still hears back.
void AcpRelay::host_answered(std::int64_t id, const protocol::SidecarResponsePayload& payload) {
  auto call = host_calls_.find(id);
  if (call == host_calls_.end()) return;  // its agent is gone
  // Taken out of the table first, so a second answer with the same id is ignored.
  HostCall host_call = std::move(call->second);
  host_calls_.erase(call);
  auto owner = agents_.find(host_call.process_id);
  if (owner == agents_.end() || owner->second->reaped) return;

  std::string problem;
  Json answer;
  if (const auto* envelope = std::get_if<ExtEnvelope>(&payload); !envelope || !is_acp(*envelope)) {
    problem = "not an ACP extension answer";
  } else if (auto decoded = deserialize<AcpCallbackResponse>(envelope->payload); !decoded) {
    problem = "invalid ACP callback answer: " + decoded.error();
  } else if (const auto* p = std::get_if<AcpPermissionReply>(&*decoded); p && host_call.permission) {
    // A permission reply counts only if the call was sent as a permission question. Otherwise it
    // falls through to the next branch and is refused there.
    answer = {{"jsonrpc", "2.0"}, {"result", permission_outcome(p->reply, *host_call.permission)}};
  } else if (const auto* r = std::get_if<AcpHostRequestReply>(&*decoded); !r || !r->response) {
    problem = "no JSON-RPC response";
  } else if (auto parsed = parse_agent_json(*r->response); !parsed || !parsed->is_object()) {
    problem = "the response is not a JSON-RPC object";
  } else {
    answer = std::move(*parsed);
  }
  if (!problem.empty()) {
    answer = {{"jsonrpc", "2.0"}, {"error", {{"code", -32603}, {"message", "the host gave no answer: " + problem}}}};
  }
  answer["id"] = host_call.agent_id;  // the agent matches answers by its own ids
  write_agent(*owner->second, answer);
}

// ---- the agent's streams -------------------------------------------------

void AcpRelay::read_stdout(Agent& agent) {
  drain(agent.child.stdout_fd, [&](std::string_view chunk) {
    // An agent that broke the protocol is ending: nothing more it says counts.
    if (!agent.failure.empty()) return true;
    agent.lines.feed(chunk.data(), chunk.size());
    for (;;) {
      auto line = agent.lines.next();
      if (!line) {
        fail(agent, "agent sent malformed output: " + line.error());
        return false;
      }
      if (!*line) return true;
      on_line(agent, **line);
      // on_line() may have failed the agent, and then the lines left in the splitter are not
      // looked at. Later output is read and thrown away by the check at the top.
      if (!agent.failure.empty()) return false;
    }
  });
}

// Chunks go to the host as they were read, not split into lines, and the end is also kept for
// finish() to quote.
void AcpRelay::read_stderr(Agent& agent) {
  drain(agent.child.stderr_fd, [&](std::string_view chunk) {
    agent.stderr_tail.append(chunk);
    // Keeps the newest bytes: a tail of 2000 plus a chunk of 100 makes 2100, so the oldest 52 are
    // cut.
    if (agent.stderr_tail.size() > kStderrTail) agent.stderr_tail.erase(0, agent.stderr_tail.size() - kStderrTail);
    event(agent, AcpAgentStderrEvent{agent.session_id, agent.agent_type, agent.process_id, bytes_of(chunk)});
    return true;
  });
}

// Sorts a message by its fields: a method without an id is a notification, a method with an id is
// a request from the agent, and an id with a result or error is an answer. Blank lines are
// skipped; anything else ends the agent.
void AcpRelay::on_line(Agent& agent, const std::string& line) {
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  auto parsed = parse_agent_json(line);
  if (!parsed) return fail(agent, "agent sent malformed output: " + parsed.error());
  const Json& message = *parsed;
  if (!message.is_object()) return fail(agent, "agent sent malformed output: not a JSON-RPC object");

  auto method = message.find("method");
  auto id = message.find("id");
  if (method != message.end() && method->is_string()) {
    if (id == message.end()) {
      // A notification: its session/update may change the state we report.
      const Json* update = nullptr;
      if (*method == "session/update" && message.contains("params") && message["params"].is_object()) {
        const Json& p = message["params"];
        if (p.contains("update") && p["update"].is_object()) update = &p["update"];
      }
      // Applied only when session/new reported modes, as there is otherwise no object to update.
      if (update && update->value("sessionUpdate", "") == "current_mode_update" && agent.modes &&
          agent.modes->is_object() && update->contains("currentModeId"))
        (*agent.modes)["currentModeId"] = (*update)["currentModeId"];
      if (update && update->value("sessionUpdate", "") == "config_option_update" &&
          update->contains("configOptions") && (*update)["configOptions"].is_array())
        agent.config_options = (*update)["configOptions"].get<std::vector<Json>>();
      // Notifications may arrive before session/new is answered. The session id is then not known
      // here, so the one named in the message is used.
      std::string session = agent.session_id;
      if (session.empty() && message.contains("params") && message["params"].is_object())
        session = message["params"].value("sessionId", "");
      // The host receives the agent's own line, not a re-serialised copy.
      event(agent, AcpSessionNotification{session, line});
      return;
    }
    // The agent's own request: the host serves it.
    std::int64_t host_id = next_host_call_--;
    // The agent's id is stored as JSON because it need not be a number; the host sees only
    // host_id.
    HostCall& call = host_calls_[host_id] = {agent.process_id, *id, std::nullopt};
    AcpCallback callback = AcpHostRequestCallback{agent.session_id, line};
    if (permission_callbacks_ && *method == "session/request_permission") {
      Json params = message.contains("params") ? message["params"] : Json::object();
      // The question's id is host_id without its sign: -7 gives "dev-permission-7".
      callback = AcpPermissionCallback{agent.session_id, "dev-permission-" + std::to_string(-host_id), params.dump()};
      call.permission = std::move(params);
    }
    auto envelope = to_envelope(callback);
    bool sent = envelope && send_(protocol::SidecarRequestFrame{protocol::wire::protocol_schema(), host_id,
                                                                 agent.scope, std::move(*envelope)});
    // Nobody will answer a call that was not sent, so the entry is removed and the agent gets an
    // error at once.
    if (!sent) {
      host_calls_.erase(host_id);
      write_agent(agent, {{"jsonrpc", "2.0"},
                          {"id", *id},
                          {"error", {{"code", -32603}, {"message", "request too large to pass to the host"}}}});
    }
    return;
  }
  // The relay numbers its requests with integers, so an answer under any other kind of id cannot
  // match and is dropped below.
  if (id != message.end() && id->is_number_integer() && (message.contains("result") || message.contains("error")))
    return on_answer(agent, id->get<std::int64_t>(), message, line);
  if (id != message.end() && (message.contains("result") || message.contains("error")))
    return;  // an answer to nothing we asked
  fail(agent, "agent sent malformed output: a JSON object that is not JSON-RPC");
}

// Finishes the step that was waiting for this id. The entry is removed before anything is sent, so
// no other path can answer the same request again.
void AcpRelay::on_answer(Agent& agent, std::int64_t id, const Json& message, const std::string& line) {
  auto it = agent.waiting.find(id);
  if (it == agent.waiting.end()) return;  // answered already (session closed)
  Agent::Waiting waiting = std::move(it->second);
  agent.waiting.erase(it);
  const Json* result = message.contains("result") ? &message["result"] : nullptr;
  // An error whose message is "no key" gives "initialize failed: no key". Without a message string
  // the whole error is quoted as JSON, which is "null" when there is none.
  auto agent_error = [&] {
    const Json& e = message.contains("error") ? message["error"] : Json();
    std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                           ? e["message"].get<std::string>()
                           : e.dump();
    return waiting.method + " failed: " + text;
  };

  switch (waiting.step) {
    case Agent::Step::Initialize: {
      if (!result || !result->is_object()) {
        // The creation is answered right here, and `closed` takes the agent out of the start
        // timeout.
        agent.closed = true;
        end(agent);
        return error(waiting.origin, "agent_initialize_failed", agent_error());
      }
      if (result->contains("agentCapabilities")) agent.capabilities = (*result)["agentCapabilities"];
      if (result->contains("agentInfo") && !(*result)["agentInfo"].is_null()) agent.info = (*result)["agentInfo"];
      auto next = send_agent(agent, "session/new", &agent.new_session_params);
      // The create request's origin moves on to the second step, so the host sees one answer for
      // both.
      agent.waiting[next] = {Agent::Step::NewSession, waiting.origin, "session/new", {}};
      return;
    }
    case Agent::Step::NewSession: {
      std::string problem;
      // A repeated session id is refused because the table maps each id to one process; accepting
      // it would redirect the other agent's session.
      if (!result || !result->is_object()) problem = agent_error();
      else if (!result->contains("sessionId") || !(*result)["sessionId"].is_string())
        problem = "session/new answered without a session id";
      else if (sessions_.contains((*result)["sessionId"].get<std::string>()))
        problem = "session/new answered a session id that is already in use";
      if (!problem.empty()) {
        agent.closed = true;
        end(agent);
        return error(waiting.origin, "agent_session_failed", problem);
      }
      agent.session_id = (*result)["sessionId"];
      if (result->contains("modes") && !(*result)["modes"].is_null()) agent.modes = (*result)["modes"];
      if (result->contains("configOptions") && (*result)["configOptions"].is_array())
        agent.config_options = (*result)["configOptions"].get<std::vector<Json>>();
      // A dev agent may supply the state texts itself, parseable or not.
      if (auto meta = result->find("_meta"); meta != result->end() && meta->is_object()) {
        if (auto raw = meta->find("korvane.dev/rawState"); raw != meta->end() && raw->is_object()) {
          if (raw->contains("modes") && (*raw)["modes"].is_string()) agent.raw_modes = (*raw)["modes"];
          if (raw->contains("configOptions") && (*raw)["configOptions"].is_array()) {
            agent.raw_config_options.emplace();
            // Entries that are not strings are left out, and the rest keep their order.
            for (const auto& t : (*raw)["configOptions"])
              if (t.is_string()) agent.raw_config_options->push_back(t);
          }
        }
      }
      // From here on the start deadline no longer applies, and an exit that the host did not ask
      // for is reported as an event.
      agent.created = true;
      sessions_[agent.session_id] = agent.process_id;
      AcpSessionStateResponse s = state_of(agent);
      return reply(waiting.origin, AcpSessionCreatedResponse{s.session_id, s.pid, s.modes, s.config_options,
                                                              s.agent_capabilities, s.agent_info});
    }
    case Agent::Step::Call: {
      // The reported state follows a mode or option change only once the agent has confirmed it
      // with a result; an error answer leaves it alone.
      if (result) {
        if (waiting.method == "session/set_mode" && agent.modes && agent.modes->is_object() &&
            waiting.params.is_object() && waiting.params.contains("modeId"))
          (*agent.modes)["currentModeId"] = waiting.params["modeId"];
        if (waiting.method == "session/set_config_option" && result->is_object() &&
            result->contains("configOptions") && (*result)["configOptions"].is_array())
          agent.config_options = (*result)["configOptions"].get<std::vector<Json>>();
      }
      // Successes and errors alike are passed on as the agent wrote them.
      return reply(waiting.origin, AcpSessionRpcResponse{agent.session_id, line});
    }
  }
}

// Attaches the spawned child, or answers the creation with the spawn error and forgets the agent.
// If the agent is no longer in the table, the child is killed and its fds are closed, as nothing
// else would hold them.
void AcpRelay::started(const std::string& process_id, std::expected<AgentChild, std::string> child) {
  auto it = agents_.find(process_id);
  if (it == agents_.end()) {
    // Its VM went while it started.
    if (child) {
      child->signal(SIGKILL);
      if (child->pidfd >= 0) ::waitpid(child->pid, nullptr, 0);
      for (int fd : {child->pidfd, child->stdin_fd, child->stdout_fd, child->stderr_fd})
        if (fd >= 0) ::close(fd);
    }
    return;
  }
  auto agent = it->second;
  agent->starting = false;
  if (!child) {
    for (auto& [id, waiting] : agent->waiting) error(waiting.origin, "agent_spawn_failed", child.error());
    agents_.erase(it);
    return;
  }
  agent->child = std::move(*child);
  // The agent was closed while starting, when end() had no child to kill. It is killed now, and
  // finish() follows when its exit is seen.
  if (agent->closed) return end(*agent);
  flush_agent(*agent);
}

// The way in for exits reported by the spawner. The local shared_ptr keeps the agent alive through
// finish(), which may erase it from the table.
void AcpRelay::exited(const std::string& process_id, std::int32_t code) {
  auto it = agents_.find(process_id);
  if (it == agents_.end() || it->second->reaped) return;
  auto agent = it->second;
  // Everything the agent wrote before it died comes first.
  read_stdout(*agent);
  read_stderr(*agent);
  finish(*agent, code, 0);
}

// The single place where an exit is settled: closes the fds, answers open requests, drops open
// host calls, reports the exit and, where due, forgets the agent. `reaped` is set first, so the
// other paths leave the agent alone.
void AcpRelay::finish(Agent& agent, std::optional<std::int32_t> code, int signal) {
  agent.reaped = true;
  agent.exit_code = code;
  for (int* fd : {&agent.child.pidfd, &agent.child.stdin_fd, &agent.child.stdout_fd, &agent.child.stderr_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  agent.to_agent.clear();

  std::string why = !agent.failure.empty() ? agent.failure : "agent " + exit_text(agent.exit_code, signal);
  std::string tail = agent.stderr_tail;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  // Only the last line is quoted: "loading\nno key\n" loses its final newline, then everything
  // through the one before, leaving "no key". The host reads "agent exited with code 1 before
  // answering initialize: no key".
  if (auto nl = tail.rfind('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
  for (auto& [id, waiting] : agent.waiting) {
    std::string message = why + " before answering " + waiting.method;
    if (!tail.empty() && agent.failure.empty()) message += ": " + tail;
    // A recorded failure means the relay killed the agent for bad output, so the exit status would
    // mislead and is not mentioned.
    error(waiting.origin, agent.failure.empty() ? "agent_exited" : "agent_protocol_error", message);
  }
  agent.waiting.clear();
  // A host answer that arrives later finds no entry and is ignored.
  for (auto it = host_calls_.begin(); it != host_calls_.end();)
    it = it->second.process_id == agent.process_id ? host_calls_.erase(it) : std::next(it);

  // A failed creation has already been answered with an error, and a close came from the host, so
  // neither needs an event.
  if (agent.created && !agent.closed) {
    event(agent, AcpAgentExitedEvent{agent.session_id, agent.agent_type, agent.process_id, agent.exit_code, "never",
                                     0, 0});
  }
  // A session that never came to be, or whose VM is gone, leaves nothing behind.
  if (!agent.created || agent.disposed) {
    if (agent.created) sessions_.erase(agent.session_id);
    // Copied, because the erase may destroy the string it came from.
    std::string key = agent.process_id;
    agents_.erase(key);  // may destroy `agent`
  }
}

// Ends an agent for breaking the protocol. The first reason is kept, and finish() gives it to
// every request still open.
void AcpRelay::fail(Agent& agent, std::string why) {
  if (!agent.failure.empty() || agent.reaped) return;
  agent.failure = std::move(why);
  note(agent, "dev sidecar: ending the agent: " + agent.failure);
  end(agent);
}

// Starts the end but completes nothing: the agent stays in the table, and requests still waiting
// are answered by finish(). With stdin closed, write_agent() drops whatever comes next.
void AcpRelay::end(Agent& agent) {
  if (agent.reaped || agent.starting) return;  // a starting agent is ended once it has started
  agent.child.signal(SIGKILL);  // its process group: whatever it started goes too
  if (agent.child.stdin_fd >= 0) {
    ::close(agent.child.stdin_fd);
    agent.child.stdin_fd = -1;
  }
  agent.to_agent.clear();
}

// Fails starts that are past their deadline and returns the poll timeout in milliseconds up to the
// nearest one left, or -1 to wait without limit when no agent is starting.
int AcpRelay::time_out_starts() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  std::optional<steady_clock::duration> next;
  for (auto& [id, agent] : agents_) {
    if (agent->created || agent->closed || agent->reaped) continue;
    if (agent->start_deadline > now) {
      next = std::min(next.value_or(steady_clock::duration::max()), agent->start_deadline - now);
      continue;
    }
    // An agent that never answers would hold its creation for ever.
    agent->closed = true;
    for (auto& [rpc_id, waiting] : agent->waiting)
      error(waiting.origin, "agent_start_timeout",
            "agent did not answer " + waiting.method + " within " + std::to_string(start_limit_.count()) + " ms");
    // Cleared so that finish() does not answer the creation again when the killed agent exits.
    agent->waiting.clear();
    end(*agent);
  }
  if (!next) return -1;
  // Rounded up, so the wake comes at or after the deadline.
  return static_cast<int>(std::min<std::int64_t>(ceil<milliseconds>(*next).count(), 1 << 30));
}

// ---- writing --------------------------------------------------------------

std::int64_t AcpRelay::send_agent(Agent& agent, const std::string& method, const Json* params, bool notification) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}};
  std::int64_t id = 0;
  if (!notification) message["id"] = id = agent.next_id++;
  if (params) message["params"] = *params;
  write_agent(agent, message);
  return id;
}

void AcpRelay::write_agent(Agent& agent, const Json& message) {
  // No stdin has two meanings: an agent still starting gets its text buffered, one that is ending
  // or gone has it dropped.
  if (agent.child.stdin_fd < 0 && !agent.starting) return;
  // Compact output escapes newlines inside strings, so the one added below is the only one and
  // each message stays on a single line.
  agent.to_agent += message.dump(-1, ' ', false, Json::error_handler_t::replace);
  agent.to_agent += '\n';
  flush_agent(agent);
}

// Writes until the buffer is empty or the pipe is full. If 60 of 100 bytes are taken, the other 40
// stay at the front, and run() polls for room as long as text is left.
void AcpRelay::flush_agent(Agent& agent) {
  while (!agent.to_agent.empty() && agent.child.stdin_fd >= 0) {
    long n = ::write(agent.child.stdin_fd, agent.to_agent.data(), agent.to_agent.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;  // the rest when the pipe has room
    if (n < 0) {
      agent.to_agent.clear();  // the agent is gone; its exit tells the rest
      return;
    }
    agent.to_agent.erase(0, static_cast<std::size_t>(n));
  }
}

// Sends a response under the host's request id. If it cannot be encoded or sent, a short error
// goes out under the same id, so the request is not left without an answer.
void AcpRelay::reply(const Origin& origin, const AcpResponse& response) {
  auto envelope = to_envelope(response);
  if (envelope && send_(protocol::ResponseFrame{protocol::wire::protocol_schema(), origin.request_id,
                                                origin.ownership, std::move(*envelope)}))
    return;
  std::string why = envelope ? "the answer is larger than the frame limit" : "cannot encode the answer: " + envelope.error();
  auto fallback = to_envelope(AcpResponse{AcpErrorResponse{"response_too_large", why}});
  if (fallback)
    send_(protocol::ResponseFrame{protocol::wire::protocol_schema(), origin.request_id, origin.ownership,
                                  std::move(*fallback)});
}

void AcpRelay::error(const Origin& origin, std::string code, std::string message) {
  reply(origin, AcpErrorResponse{std::move(code), std::move(message)});
}

// Sends an event under the scope the agent was created with. One that cannot be sent is dropped,
// and a short note takes its place.
void AcpRelay::event(const Agent& agent, const AcpEvent& e) {
  auto envelope = to_envelope(e);
  if (envelope && send_(protocol::EventFrame{protocol::wire::protocol_schema(), agent.scope, std::move(*envelope)}))
    return;
  // This also ends the recursion: note() comes back here with a stderr event, and a failed one
  // must not cause another note.
  if (std::holds_alternative<AcpAgentStderrEvent>(e)) return;  // nothing smaller to say it with
  note(agent, "dev sidecar: dropped an agent message larger than the frame limit");
}

void AcpRelay::note(const Agent& agent, const std::string& text) {
  event(agent, AcpAgentStderrEvent{agent.session_id, agent.agent_type, agent.process_id, bytes_of(text + "\n")});
}

// Looks up the process id by session, then the agent. The plain pointer is good only until the
// agent is erased from the table, so it must not be kept for later tasks.
AcpRelay::Agent* AcpRelay::find_session(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  auto agent = agents_.find(it->second);
  return agent == agents_.end() ? nullptr : agent->second.get();
}

// Builds the state for both the state request and the reply to a creation. Raw texts supplied by
// the agent take precedence over the parsed values and are not checked to be JSON.
AcpSessionStateResponse AcpRelay::state_of(const Agent& agent) const {
  AcpSessionStateResponse s;
  s.session_id = agent.session_id;
  s.agent_type = agent.agent_type;
  s.process_id = agent.process_id;
  s.pid = static_cast<std::uint32_t>(agent.child.pid);
  s.closed = agent.closed || agent.reaped;
  s.exit_code = agent.exit_code;
  s.modes = agent.raw_modes ? agent.raw_modes : text_of(agent.modes);
  if (agent.raw_config_options) s.config_options = *agent.raw_config_options;
  else
    for (const auto& o : agent.config_options) s.config_options.push_back(o.dump());
  s.agent_capabilities = text_of(agent.capabilities);
  s.agent_info = text_of(agent.info);
  return s;
}

}  // namespace korvane::devsidecar
