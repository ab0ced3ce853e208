// korvane-host: runs a script of engine events against a plug-in, or serves
// the plug-in's actors on a loopback HTTP front until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "http_front.hpp"
#include "script.hpp"

namespace {

// Printed in full only by --help, on standard output; bad_usage just points to it. The defaults
// here are typed by hand, so they must follow the code: 900 is FrontOptions::reply_timeout, 15
// minutes in seconds.
constexpr std::string_view usage =
    "usage: korvane-host --plugin PATH --sidecar PATH [--config FILE] [--state DIR] [--seed N] run SCRIPT\n"
    "       korvane-host --plugin PATH --sidecar PATH [--config FILE] [--state DIR] [--seed N] serve [--port N]\n"
    "                    [--reply-timeout SECONDS] [--quiet]\n"
    "       korvane-host --help\n"
    "\n"
    "  --plugin PATH      the plug-in library to load\n"
    "  --sidecar PATH     the sidecar program every VM runs on (the dev sidecar)\n"
    "  --config FILE      the actors' configuration document (default: every setting at its default)\n"
    "  --state DIR        one SQLite file per actor (also --data-dir; default: a fresh temporary folder)\n"
    "  --seed N           the host's random seed (default: random)\n"
    "  run SCRIPT         runs a script of engine events against one actor (see dev/host/script.hpp)\n"
    "  serve              serves the actors on 127.0.0.1 until SIGINT or SIGTERM\n"
    "  --port N           0 to 65535 (0, the default: any free port)\n"
    "  --reply-timeout S  how long a request waits for the actor's answer (default 900; 0: no limit)\n"
    "  --quiet            no line per request (the actors' failures and the plug-in's warnings stay)\n"
    "\n"
    "routes (serve):\n"
    "  GET  /                              the routes, the action names and the dev agent's types\n"
    "  POST /actors/{id}/actions/{name}    body: a JSON array of arguments; {\"ok\": reply} or {\"error\": text}\n"
    "  POST /actors/{id}/sleep             POST /actors/{id}/destroy (the actor's database goes too)\n"
    "  GET  /actors/{id}/events            the actor's broadcasts, as server-sent events\n"
    "  ANY  /actors/{id}/request/...       the actor's HTTP (a signed preview's path goes here)\n"
    "  ANY  /actors/{id}/preview/...       the same for /preview/...\n"
    "\n"
    "environment:\n"
    "  KORVANE_PLUGIN_LOG           the plug-in's log filter (serve: \"warn\" when unset; \"off\" for none)\n"
    "  KORVANE_SIDECAR_AUTH_TOKEN   the token the plug-in and the dev sidecar share\n"
    "  KORVANE_DEV_SIDECAR_*        the dev sidecar's switches (dev/sidecar/server/dev_config.hpp)\n"
    "  KORVANE_DEV_AGENT, KORVANE_DEV_NODE   the dev agent script and node the dev sidecar runs\n"
    "  NO_COLOR                     plain log lines\n";

// A whole decimal number in [low, high].
std::optional<std::uint64_t> number_in(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t v = 0;
  // from_chars takes no sign and no leading space, and stops at the first non-digit. With a range
  // of 0 to 65535, "80x" fails because end is short of the text's end, "70000" because it is above
  // high, and a number too big for 64 bits through ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return std::nullopt;
  return v;
}

// Returns the exit status so that main can report and leave in one statement. Status 2 stands for
// bad arguments or an unreadable input file, 1 for a failure once the host is at work.
int bad_usage(std::string_view why) {
  std::cerr << "korvane-host: " << why << " (korvane-host --help lists the arguments)\n";
  return 2;
}

// The result alone can't tell an empty file from one that did not open, as both give an empty
// string; ok is false only for the latter.
std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Carries a stop signal from the handler to serve_until_signal: [0] is read, [1] written. main
// opens it before it installs the handler, so the handler never sees the -1 values.
int stop_pipe[2] = {-1, -1};
extern "C" void on_stop_signal(int) {
  // A handler may call only async-signal-safe functions, so it uses write and leaves locks,
  // streams and the shutdown itself to the waiting thread. The byte's value is never looked at,
  // only its arrival.
  const char byte = 's';
  (void)!::write(stop_pipe[1], &byte, 1);
}

// Runs the front until a byte comes through stop_pipe, then takes things down in order: front,
// plug-in, final check. The pipe and the handlers must be in place before the call.
int serve_until_signal(korvane::devhost::DevHost& host, BreltActorFactory* factory,
                       const korvane::devhost::FrontOptions& options) {
  korvane::devhost::HttpFront front(host, factory, options);
  auto port = front.start();
  if (!port) {
    std::cerr << "korvane-host: " << port.error() << "\n";
    return 1;
  }
  // Prints the bound port, not options.port, which may be 0. endl flushes, so a program reading
  // this through a pipe gets the address at once.
  std::cout << "korvane-host: serving on http://" << options.address << ":" << *port << "/" << std::endl;
  char byte = 0;
  // Blocks here while the front's threads serve. A read broken off by a signal is retried, and a
  // signal that came before the read is not lost, since its byte waits in the pipe.
  while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::cout << "korvane-host: stopping" << std::endl;
  // The front goes first because stop() ends the running actors, which need the plug-in. Its
  // destructor calls stop() again on return, so stop() must bear a second call.
  front.stop();
  host.shutdown_plugin();
  // Anything check() reports turns an otherwise orderly stop into exit status 1.
  const auto problems = host.check();
  for (const auto& p : problems) std::cerr << "korvane-host: " << p << "\n";
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A client gone mid-write is an error, not a kill.
  signal(SIGPIPE, SIG_IGN);
  std::string plugin, config_file, sidecar, script_file;
  bool serve = false, quiet = false;
  korvane::devhost::HostOptions options;
  korvane::devhost::FrontOptions front;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    }
    if (arg == "serve") {
      serve = true;
      continue;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    // "run" is handled like an option whose value is the script. Each name here needs its own
    // branch below: one without would fall to the last else and be read as --reply-timeout.
    static constexpr std::string_view with_value[] = {"--plugin", "--config", "--sidecar", "--data-dir", "--state",
                                                      "--port",   "--seed",   "run",       "--reply-timeout"};
    if (std::find(std::begin(with_value), std::end(with_value), arg) == std::end(with_value))
      return bad_usage(fmt::format("unknown argument {}", arg));
    if (i + 1 >= argc) return bad_usage(fmt::format("{} needs a value", arg));
    // Stepping i takes the value out of the loop's sight, so in "--state serve" the second word is
    // a folder, not the command.
    const std::string_view value = argv[++i];
    if (arg == "--plugin") plugin = value;
    else if (arg == "--config") config_file = value;
    else if (arg == "--sidecar") sidecar = value;
    else if (arg == "--data-dir" || arg == "--state") options.data_dir = value;
    else if (arg == "run") script_file = value;
    else if (arg == "--port") {
      const auto port = number_in(value, 0, 65535);
      if (!port) return bad_usage(fmt::format("--port {}: not a port (0 to 65535)", value));
      front.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--seed") {
      const auto seed = number_in(value, 0, UINT64_MAX);
      if (!seed) return bad_usage(fmt::format("--seed {}: not a number", value));
      options.seed = *seed;
    } else {
      // The upper bound is 365 days, which still fits easily once converted to milliseconds; 0
      // passes and means no limit.
      const auto seconds = number_in(value, 0, 365ull * 24 * 3600);
      if (!seconds) return bad_usage(fmt::format("--reply-timeout {}: not a number of seconds", value));
      front.reply_timeout = std::chrono::seconds(*seconds);
    }
  }
  if (plugin.empty()) return bad_usage("--plugin is required");
  if (sidecar.empty()) return bad_usage("--sidecar is required: every action needs a VM");
  if (::access(sidecar.c_str(), X_OK) != 0)
    return bad_usage(fmt::format("--sidecar {}: not a program this user can run", sidecar));
  // Equal sides mean both or neither: serve with a script gives true == true, no command at all
  // gives false == false.
  if (serve == !script_file.empty()) return bad_usage("say one of run SCRIPT or serve");
  if (!serve && (front.port != 0 || quiet)) return bad_usage("--port and --quiet are for serve");
  // The last argument of setenv, 0, keeps a filter the user has already set. This runs before
  // DevHost::open gets the plug-in.
  if (serve) {
    // The plug-in's warnings show unless the filter says otherwise.
    ::setenv("KORVANE_PLUGIN_LOG", "warn", 0);
    // Static, so the lambdas use it without a capture. One mutex covers both streams, which often
    // share a terminal, and keeps lines whole.
    static std::mutex log_mu;  // the front's and the actors' threads log at once
    if (!quiet)
      front.log = [](std::string_view line) {
        std::lock_guard lock(log_mu);
        std::cout << line << std::endl;
      };
    front.actor_log = [](std::string_view line) {  // failures, beside the plug-in's warnings
      std::lock_guard lock(log_mu);
      std::cerr << "actor " << line << std::endl;
    };
  }
  // Starts true because read_file is skipped without --config; the factory then gets an empty
  // document.
  bool ok = true;
  const std::string config = config_file.empty() ? std::string() : read_file(config_file, ok);
  if (!ok) {
    std::cerr << "korvane-host: cannot read " << config_file << "\n";
    return 2;
  }
  auto host = korvane::devhost::DevHost::open(plugin, options);
  if (!host) {
    std::cerr << "korvane-host: " << host.error() << "\n";
    return 1;
  }
  auto factory = (*host)->new_factory(config, sidecar);
  if (!factory) {
    std::cerr << "korvane-host: brelt_actor_factory_new: " << factory.error() << "\n";
    return 1;
  }
  if (serve) {
    // SIGINT and SIGTERM end serving cleanly: instances end, the plug-in shuts down.
    if (::pipe(stop_pipe) != 0) return 1;
    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);
    return serve_until_signal(**host, *factory, front);
  }
  std::ifstream script(script_file);
  if (!script) {
    std::cerr << "korvane-host: cannot read " << script_file << "\n";
    return 2;
  }
  // The script's outcome becomes the exit status.
  return korvane::devhost::run_script(**host, *factory, script, std::cout);
}
