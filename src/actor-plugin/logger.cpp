/*
 * Installs a spdlog default logger whose sink drops lines by target, and writes lines in the form
 * that sink reads back. A line is tested twice: the logger's own level, set to the most verbose
 * one of the filter, rejects cheaply, then the sink looks up the target and forwards what passes
 * to standard error. The installed logger has an empty name, so the target travels in the text.
 */
#include "actor-plugin/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "actor-plugin/log_filter.hpp"
#include "util/text.hpp"

namespace korvane::plugin {

namespace {

// Reads the target from the logger's name or the line's "[target] " prefix.
std::string_view target_of(const spdlog::details::log_msg& msg) {
  if (msg.logger_name.size() != 0) return {msg.logger_name.data(), msg.logger_name.size()};
  const std::string_view payload(msg.payload.data(), msg.payload.size());
  if (!payload.starts_with('[')) return {};
  const auto end = payload.find("] ");
  // "[a::b] text" has its "] " at 5, so four characters from 1 give "a::b". Without a target only
  // bare levels apply.
  return end == std::string_view::npos ? std::string_view{} : payload.substr(1, end - 1);
}

// Needs no lock of its own: the filter is const, and the wrapped "_mt" sink does its own locking.
class FilteredSink final : public spdlog::sinks::sink {
 public:
  FilteredSink(LogFilter filter, std::shared_ptr<spdlog::sinks::sink> out)
      : filter_(std::move(filter)), out_(std::move(out)) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (filter_.enabled(target_of(msg), msg.level)) out_->log(msg);
  }
  void flush() override { out_->flush(); }
  // Formatting happens in the wrapped sink, so pattern and formatter must be handed on to it.
  void set_pattern(const std::string& pattern) override { out_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { out_->set_formatter(std::move(f)); }

 private:
  const LogFilter filter_;
  const std::shared_ptr<spdlog::sinks::sink> out_;
};

std::mutex install_mu;
bool installed = false;

}  // namespace

void install_logger_from_env() {
  std::lock_guard lock(install_mu);
  if (installed) return;
  const char* directives = std::getenv("KORVANE_PLUGIN_LOG");
  if (directives == nullptr || !util::is_valid_utf8(directives)) {
    // Our lines go nowhere, not to spdlog's built-in stdout logger.
    if (auto current = spdlog::default_logger(); current && current->name().empty())
      current->set_level(spdlog::level::off);
    // `installed` stays false, so a later call reads the environment again.
    return;
  }
  auto filter = LogFilter::parse(directives, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  const char* no_color = std::getenv("NO_COLOR");
  const auto mode = no_color != nullptr && *no_color != '\0' ? spdlog::color_mode::never : spdlog::color_mode::automatic;
  auto out = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  // Must be read before the filter is moved into the sink below.
  const auto max_level = filter.max_level();
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<FilteredSink>(std::move(filter), out));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(max_level);
  spdlog::set_default_logger(std::move(logger));
  installed = true;
}

void log_line(spdlog::level::level_enum level, std::string_view target, std::string_view message,
              std::initializer_list<LogField> fields) {
  auto logger = spdlog::default_logger_raw();
  // Tested before the line is built, so a suppressed line costs no string work.
  if (logger == nullptr || !logger->should_log(level)) return;
  std::string line;
  line.reserve(message.size() + target.size() + 3);
  line += '[';
  line += target;
  line += "] ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  // Passed as finished text, not as a format string, so braces in a message stay as they are.
  logger->log(level, std::string_view(line));
}

}  // namespace korvane::plugin
