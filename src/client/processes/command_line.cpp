#include "client/processes/command_line.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace korvane::client::command_line {

namespace {

constexpr std::string_view shell_characters = "\n\"$&'()*;<>?[\\]`{|}~";

constexpr std::array<std::string_view, 18> shell_builtins = {
    ".",     ":",     "cd",    "set",   "pwd",    "eval",   "exec",   "exit",     "trap",
    "break", "shift", "times", "umask", "unset",  "export", "return", "continue", "readonly"};

}  // namespace

std::expected<ResolvedCommand, Failure> resolve_exec_command(std::string_view line) {
  auto shell = [&] { return ResolvedCommand{"sh", {"-c", std::string(line)}}; };
  if (line.find_first_of(shell_characters) != std::string_view::npos) return shell();
  const auto words = util::split_unicode_whitespace(line);
  if (words.empty()) return std::unexpected(Failure(std::string("exec: command must not be empty")));
  if (std::ranges::find(shell_builtins, words.front()) != shell_builtins.end()) return shell();
  return ResolvedCommand{std::string(words.front()), {words.begin() + 1, words.end()}};
}

}  // namespace korvane::client::command_line
