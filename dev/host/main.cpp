// korvane-host: runs a script of engine events against a plug-in.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "script.hpp"

namespace {

constexpr std::string_view usage =
    "usage: korvane-host --plugin PATH --config FILE --sidecar PATH [--data-dir DIR] [--seed N] run SCRIPT\n";

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin, config_file, sidecar, script_file;
  korvane::devhost::HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--plugin" && has_value) plugin = argv[++i];
    else if (arg == "--config" && has_value) config_file = argv[++i];
    else if (arg == "--sidecar" && has_value) sidecar = argv[++i];
    else if (arg == "--data-dir" && has_value) options.data_dir = argv[++i];
    else if (arg == "--seed" && has_value) options.seed = std::stoull(argv[++i]);
    else if (arg == "run" && has_value) script_file = argv[++i];
    else {
      std::cerr << usage;
      return 2;
    }
  }
  if (plugin.empty() || script_file.empty()) {
    std::cerr << usage;
    return 2;
  }
  bool ok = true;
  const std::string config = config_file.empty() ? std::string() : read_file(config_file, ok);
  if (!ok) {
    std::cerr << "korvane-host: cannot read " << config_file << "\n";
    return 2;
  }
  std::ifstream script(script_file);
  if (!script) {
    std::cerr << "korvane-host: cannot read " << script_file << "\n";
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
  return korvane::devhost::run_script(**host, *factory, script, std::cout);
}
