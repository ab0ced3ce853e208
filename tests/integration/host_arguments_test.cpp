// korvane-host's command line: help on standard output, and arguments that
// would serve on another port or run without a VM refused before anything
// starts.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/run_bounded.hpp"

namespace korvane::devhost {
namespace {

using korvane::testing::run_bounded;

struct Outcome {
  int exit_code = -1;  // -1: still running at the limit, or killed
  std::string out, err;
};

// Runs korvane-host to its end with these arguments. Standard error goes through a temporary file
// and is read back afterwards; standard output comes from the runner itself.
Outcome host(std::vector<std::string> args) {
  // The process id keeps test programs running at the same time apart. Calls within one process
  // share the name, so the file is removed before returning.
  const auto err_file = std::filesystem::temp_directory_path() / ("korvane-host-args-" + std::to_string(::getpid()));
  // The program's own path has to come first, as its argv[0].
  args.insert(args.begin(), KORVANE_HOST_PATH);
  const auto run = run_bounded(args, err_file, std::chrono::seconds(20));
  Outcome o;
  // The exit code can be read only from a normal exit; otherwise -1 stays and fails a test that
  // expects 0 or 2.
  if (run.finished && WIFEXITED(run.status)) o.exit_code = WEXITSTATUS(run.status);
  o.out = run.out;
  std::ifstream in(err_file);
  std::stringstream err;
  err << in.rdbuf();
  o.err = err.str();
  std::filesystem::remove(err_file);
  return o;
}

TEST(HostArguments, HelpGoesToStandardOutput) {
  const auto help = host({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  for (const char* part : {"usage: korvane-host", "--reply-timeout", "POST /actors/{id}/actions/{name}",
                           "/actors/{id}/request/", "KORVANE_PLUGIN_LOG", "KORVANE_DEV_SIDECAR_"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part << " in\n" << help.out;
}

TEST(HostArguments, WhatCannotBeServedAsAskedIsRefused) {
  const std::string plugin = KORVANE_PLUGIN_PATH, sidecar = KORVANE_DEV_SIDECAR_PATH;
  // `error` need only be part of the message, so "--port -1: not a port" leaves out the range that
  // the first case spells out.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--plugin", plugin, "--sidecar", sidecar, "serve", "--port", "99999"}, "--port 99999: not a port (0 to 65535)"},
      {{"--plugin", plugin, "--sidecar", sidecar, "serve", "--port", "-1"}, "--port -1: not a port"},
      {{"--plugin", plugin, "--sidecar", sidecar, "serve", "--port", "80x"}, "--port 80x: not a port"},
      {{"--plugin", plugin, "serve"}, "--sidecar is required"},
      {{"--plugin", plugin, "--sidecar", "/nonexistent/sidecar", "serve"}, "--sidecar /nonexistent/sidecar: not a program"},
      {{"--plugin", plugin, "--sidecar", sidecar, "--seed", "x", "serve"}, "--seed x: not a number"},
      {{"--plugin", plugin, "--sidecar", sidecar, "run"}, "run needs a value"},
      {{"--plugin", plugin, "--sidecar", sidecar}, "say one of run SCRIPT or serve"},
      {{"--plugin", plugin, "--sidecar", sidecar, "serve", "--bogus"}, "unknown argument --bogus"},
  };
  for (const auto& c : cases) {
    const auto got = host(c.args);
    EXPECT_EQ(got.exit_code, 2) << c.error << "\n" << got.out << got.err;
    // The program's name in front shows that the message is its own, not one from the loader or a
    // library.
    EXPECT_NE(got.err.find("korvane-host: " + c.error), std::string::npos) << got.err;
    EXPECT_EQ(got.out, "") << c.error;  // nothing served
  }
}

}  // namespace
}  // namespace korvane::devhost
