/*
 * Turns a directive string into pairs of target and level, then tells for each log line whether it
 * may pass. Parsing keeps the good directives in their given order and reports the bad ones one by
 * one, so a mistyped directive costs only itself. The lookup scans the whole list for the longest
 * target that covers the line.
 */
#include "actor-plugin/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace korvane::plugin {

namespace {

using Level = spdlog::level::level_enum;

constexpr std::array<std::pair<std::string_view, Level>, 7> level_names{{
    {"off", Level::off},
    {"error", Level::err},
    {"warn", Level::warn},
    {"info", Level::info},
    {"debug", Level::debug},
    {"trace", Level::trace},
    {"warning", Level::warn},
}};

// Only the input is lowered, so the table's names must stay lower case: "WARN" finds "warn".
std::optional<Level> level_of(std::string_view word) {
  for (const auto& [name, level] : level_names)
    if (word.size() == name.size() &&
        std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) { return std::tolower(a) == b; }))
      return level;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// `target` is `prefix` or lies below it ("a::b" is below "a").
bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // What follows the prefix must be empty or start with "::", so "a::b" covers "a::b::c" but not
  // "a::bc".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

LogFilter LogFilter::parse(std::string_view directives, const std::function<void(const std::string&)>& on_invalid) {
  LogFilter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view raw = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    const std::string_view item = trim(raw);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    std::string_view target = eq == std::string_view::npos ? item : trim(item.substr(0, eq));
    std::optional<Level> level;
    if (eq != std::string_view::npos) {
      level = level_of(trim(item.substr(eq + 1)));
      if (!level) {
        on_invalid(fmt::format("ignoring `{}`: invalid level `{}`", item, trim(item.substr(eq + 1))));
        continue;
      }
    } else if ((level = level_of(item))) {
      // The word is a level, so it applies to every target; a target spelled like a level cannot
      // be given bare.
      target = {};
    } else {
      level = Level::trace;  // a bare target: everything from it
    }
    // An empty target is let through, so "=info" is stored just as "info" is.
    if (!target.empty() && !valid_target(target)) {
      on_invalid(fmt::format("ignoring `{}`: invalid target `{}`", item, target));
      continue;
    }
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

bool LogFilter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  // With `>=` the later of two equal targets wins: "vm=info,vm=debug" lets debug lines through.
  for (const auto& d : directives_)
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  const Level threshold = best ? best->level : Level::err;
  return threshold != Level::off && level >= threshold;
}

// Starts at err because lines that no directive covers still pass from error up; "off" alone
// therefore yields err.
Level LogFilter::max_level() const {
  Level most = Level::err;
  for (const auto& d : directives_)
    if (d.level != Level::off) most = std::min(most, d.level);
  return most;
}

}  // namespace korvane::plugin
