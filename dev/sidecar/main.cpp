// korvane-dev-sidecar: the sidecar protocol's server side for development and
// tests, speaking length-prefixed frames on standard input and output.
#include <unistd.h>

#include "dev_config.hpp"
#include "server.hpp"

int main() {
  korvane::devsidecar::Server server(korvane::devsidecar::DevConfig::from_environment(), STDIN_FILENO,
                                     STDOUT_FILENO);
  return server.run();
}
