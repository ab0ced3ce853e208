/*
 * Cuts the fed bytes into lines and parses one line as JSON, reporting a refusal as an error
 * value; once a line is over the limit, the splitter stays failed.
 */
#include "agent_lines.hpp"

#include "json/json_depth.hpp"

#include <cstring>

namespace korvane::devsidecar {

std::expected<nlohmann::json, std::string> parse_agent_json(std::string_view text, std::size_t max_depth) {
  // Checked on the raw text, so no value is built from one that is too deep.
  if (json::nests_deeper(text, max_depth))
    return std::unexpected("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected("not a JSON text");
  return value;
}

std::expected<std::optional<std::string>, std::string> LineSplitter::next() {
  if (failed_) return std::unexpected("line limit exceeded earlier");
  const char* start = buffer_.data() + begin_;
  std::size_t left = buffer_.size() - begin_;
  const void* nl = std::memchr(start + scanned_, '\n', left - scanned_);
  if (!nl) {
    // With "ab" buffered and no newline, scanned_ becomes 2 and the next call searches from the
    // third byte, so a line fed in pieces is not searched again from its start.
    scanned_ = left;
    if (left > max_line_) {
      failed_ = true;
      return std::unexpected("a line longer than " + std::to_string(max_line_) + " bytes");
    }
    // Keep the buffer from growing with consumed bytes.
    if (begin_ > 0 && begin_ >= buffer_.size() / 2) {
      // scanned_ counts from begin_, so it stays right when both move to the front.
      buffer_.erase(0, begin_);
      begin_ = 0;
    }
    return std::optional<std::string>{};
  }
  std::size_t length = static_cast<const char*>(nl) - start;
  // A trailing \r still counts towards the limit here.
  if (length > max_line_) {
    failed_ = true;
    return std::unexpected("a line longer than " + std::to_string(max_line_) + " bytes");
  }
  std::string line(start, length);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  begin_ += length + 1;
  scanned_ = 0;
  if (begin_ == buffer_.size()) {
    buffer_.clear();
    begin_ = 0;
  }
  return std::optional<std::string>{std::move(line)};
}

}  // namespace korvane::devsidecar
