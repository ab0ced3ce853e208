// Reading what an agent writes on standard output: newline-delimited JSON
// texts, each at most a line limit long and nested at most a depth limit
// deep, so no agent output can exhaust the sidecar's memory or stack.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvane::devsidecar {

inline constexpr std::size_t kAgentJsonDepth = 128;

// One JSON text, or why it is not one.
std::expected<nlohmann::json, std::string> parse_agent_json(std::string_view text,
                                                            std::size_t max_depth = kAgentJsonDepth);

// Splits a byte stream into lines without their end of line.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  void feed(const char* data, std::size_t size) { buffer_.append(data, size); }
  // The next whole line; none when no whole line is buffered. A line longer
  // than the limit is an error (and the splitter takes no more lines).
  std::expected<std::optional<std::string>, std::string> next();

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no newline
  bool failed_ = false;
};

}  // namespace korvane::devsidecar
