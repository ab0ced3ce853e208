// korvane-host: runs a script of engine events against a plug-in, or serves
// the plug-in's actors on a loopback HTTP front until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "http_front.hpp"
#include "script.hpp"

namespace {

constexpr std::string_view usage =
    "usage: korvane-host --plugin PATH --config FILE --sidecar PATH [--state DIR] [--seed N] run SCRIPT\n"
    "       korvane-host --plugin PATH --config FILE --sidecar PATH [--state DIR] [--seed N] serve [--port N]\n"
    "  --state DIR (or --data-dir DIR) keeps one SQLite file per actor; serve listens on 127.0.0.1 only\n";

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int stop_pipe[2] = {-1, -1};
extern "C" void on_stop_signal(int) {
  const char byte = 's';
  (void)!::write(stop_pipe[1], &byte, 1);
}

int serve_until_signal(korvane::devhost::DevHost& host, BreltActorFactory* factory,
                       const korvane::devhost::FrontOptions& options) {
  korvane::devhost::HttpFront front(host, factory, options);
  auto port = front.start();
  if (!port) {
    std::cerr << "korvane-host: " << port.error() << "\n";
    return 1;
  }
  std::cout << "korvane-host: serving on http://" << options.address << ":" << *port << "/" << std::endl;
  char byte = 0;
  while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::cout << "korvane-host: stopping" << std::endl;
  front.stop();
  host.shutdown_plugin();
  const auto problems = host.check();
  for (const auto& p : problems) std::cerr << "korvane-host: " << p << "\n";
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A client gone mid-write is an error, not a kill.
  signal(SIGPIPE, SIG_IGN);
  std::string plugin, config_file, sidecar, script_file;
  bool serve = false;
  korvane::devhost::HostOptions options;
  korvane::devhost::FrontOptions front;
  try {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--plugin" && has_value) plugin = argv[++i];
    else if (arg == "--config" && has_value) config_file = argv[++i];
    else if (arg == "--sidecar" && has_value) sidecar = argv[++i];
    else if ((arg == "--data-dir" || arg == "--state") && has_value) options.data_dir = argv[++i];
    else if (arg == "--port" && has_value) front.port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    else if (arg == "serve") serve = true;
    else if (arg == "--seed" && has_value) options.seed = std::stoull(argv[++i]);
    else if (arg == "run" && has_value) script_file = argv[++i];
    else {
      std::cerr << usage;
      return 2;
    }
  }
  } catch (const std::exception&) {  // a number that does not parse
    std::cerr << usage;
    return 2;
  }
  if (plugin.empty() || script_file.empty() == !serve) {
    std::cerr << usage;
    return 2;
  }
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
  return korvane::devhost::run_script(**host, *factory, script, std::cout);
}
