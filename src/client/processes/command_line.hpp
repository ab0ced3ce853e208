// The command-line rule of exec: plain lines run their first word with the
// other words as arguments; lines that need a shell run as `sh -c <line>`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/failure.hpp"

namespace korvane::client::command_line {

struct ResolvedCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const ResolvedCommand&, const ResolvedCommand&) = default;
};

// "exec: command must not be empty" for a line without a word and without
// shell syntax.
std::expected<ResolvedCommand, Failure> resolve_exec_command(std::string_view line);

}  // namespace korvane::client::command_line
