/*
 * Parses comma-separated filter directives and asks the filter which targets and levels pass. The
 * most specific target that matches decides, and directives that cannot be read are reported
 * through the callback without spoiling the others.
 */
#include "actor-plugin/log_filter.hpp"

#include <gtest/gtest.h>

namespace korvane::plugin {
namespace {

using L = spdlog::level::level_enum;

TEST(LogFilter, LongestMatchingTargetDecides) {
  std::vector<std::string> invalid;
  // The spaces around the second directive are trimmed. For `korvane_actor_plugin::vm` both
  // plug-in directives match and the longer one, `off`, wins, so even errors are silent there. A
  // target no directive names falls back to the bare `warn`.
  const auto f = LogFilter::parse("warn, korvane_actor_plugin=debug ,korvane_actor_plugin::vm=off,x=loud,bad target",
                                  [&](const std::string& s) { invalid.push_back(s); });
  EXPECT_TRUE(f.enabled("korvane_actor_plugin", L::debug));
  EXPECT_TRUE(f.enabled("korvane_actor_plugin::config", L::debug));
  EXPECT_FALSE(f.enabled("korvane_actor_plugin::config", L::trace));
  EXPECT_FALSE(f.enabled("korvane_actor_plugin::vm", L::err));
  EXPECT_FALSE(f.enabled("korvane_actor_pluginx", L::info));  // not below the target
  EXPECT_TRUE(f.enabled("korvane_sidecar_client::transport", L::warn));
  EXPECT_FALSE(f.enabled("korvane_sidecar_client::transport", L::info));
  // The maximum is taken over all valid directives, here debug, although the fallback is only
  // warn.
  EXPECT_EQ(f.max_level(), L::debug);
  EXPECT_EQ(invalid, (std::vector<std::string>{"ignoring `x=loud`: invalid level `loud`",
                                               "ignoring `bad target`: invalid target `bad target`"}));
}

TEST(LogFilter, BareTargetLetsEverythingThroughAndDefaultIsErrors) {
  const auto f = LogFilter::parse("korvane_actor_plugin", [](const std::string&) {});
  EXPECT_TRUE(f.enabled("korvane_actor_plugin::vm", L::trace));
  EXPECT_TRUE(f.enabled("other", L::err));
  EXPECT_FALSE(f.enabled("other", L::warn));
}

}  // namespace
}  // namespace korvane::plugin
