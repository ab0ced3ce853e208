// The KORVANE_PLUGIN_LOG filter: comma-separated directives, each a level
// ("info"), a target ("korvane_actor_plugin", everything from it) or both
// ("korvane_actor_plugin::vm=warn"). The longest target that is the log
// line's target or one of its "::" parents decides; without one, the bare
// level does; without that, errors only. Levels: off error warn info debug trace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace korvane::plugin {

class LogFilter {
 public:
  // Invalid directives are skipped; `on_invalid` gets "ignoring `{}`: {}".
  static LogFilter parse(std::string_view directives, const std::function<void(const std::string&)>& on_invalid);

  bool enabled(std::string_view target, spdlog::level::level_enum level) const;
  // The most verbose level any directive lets through.
  spdlog::level::level_enum max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

}  // namespace korvane::plugin
