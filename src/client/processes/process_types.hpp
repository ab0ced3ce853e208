// The records of guest processes: the options of an exec run and of a
// tracked process, what a finished run returns, and the descriptions that
// the process listing, the VM-wide snapshot and the process tree give.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>


namespace korvane::client {

// Called once per output chunk, in order, never concurrently with itself.
using OutputCallback = std::move_only_function<void(std::span<const std::uint8_t>)>;

// Bytes for a process's standard input; text and bytes alike are written as
// the bytes they hold.
struct StdinInput {
  enum class Kind { Text, Bytes } kind = Kind::Bytes;
  std::vector<std::uint8_t> bytes;

  static StdinInput text(std::string_view t) { return {Kind::Text, {t.begin(), t.end()}}; }
  static StdinInput of_bytes(std::vector<std::uint8_t> b) { return {Kind::Bytes, std::move(b)}; }
};

struct ExecOptions {
  std::optional<double> timeout_ms;        // absent, negative, infinite or NaN: no limit
  std::optional<StdinInput> stdin_input;   // written, then standard input is closed
  std::optional<std::string> cwd = "/workspace";
  std::map<std::string, std::string> env;
  OutputCallback on_stdout;                // empty: none
  OutputCallback on_stderr;
  std::optional<bool> capture_output;      // absent or true: captured into the result
  std::optional<bool> stream_stdin;        // carried for the spawn action; read by nothing

  static ExecOptions defaults() { return {}; }
};

// A tracked process takes the same options; it reads cwd, env and the two
// callbacks.
using SpawnOptions = ExecOptions;

struct ExecResult {
  std::int32_t exit_code = 0;
  std::string stdout_text;  // UTF-8 with U+FFFD for invalid sequences
  std::string stderr_text;
};

// How a tracked process ended: its exit code, or none with the reason when
// it ended without one (its sidecar connection went away, or its exit was
// missed), which is never reported as a success.
struct ProcessExit {
  std::optional<std::int32_t> code;
  std::string lost;
};

struct SpawnedProcessInfo {
  std::uint32_t pid = 0;
  std::string command;
  std::vector<std::string> args;
  bool running = false;
  std::optional<std::int32_t> exit_code;
  std::int64_t started_at = 0;

};

enum class ProcessStatus { Running, Exited };
constexpr auto enum_cases(std::type_identity<ProcessStatus>) {
  return std::array<std::string_view, 2>{"running", "exited"};
}

struct ProcessInfo {
  std::uint32_t pid = 0, ppid = 0, pgid = 0, sid = 0;
  std::string driver;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  ProcessStatus status = ProcessStatus::Running;
  std::optional<std::int32_t> exit_code;
  double start_time = 0;
  std::optional<double> exit_time;

};

// A process and the processes below it.
struct ProcessTreeNode {
  ProcessInfo info;
  std::vector<ProcessTreeNode> children;
};

}  // namespace korvane::client
