// The built library's dynamic symbol table holds exactly the ten exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// The names come from running nm on the built library. They are compared as whole sets, so an
// extra symbol fails the test just as a lost one does.
TEST(Exports, ExactlyTheTenBreltActorFunctions) {
  const std::string cmd = std::string("nm -D --defined-only ") + KORVANE_PLUGIN_PATH;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> defined;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    std::string address, type, name;
    // A line that lacks one of the three fields is skipped.
    if (!(in >> address >> type >> name)) continue;
    // Other type letters, such as A for absolute symbols, are left out of the set.
    if (type == "T" || type == "D" || type == "B" || type == "R" || type == "W" || type == "V" || type == "i")
      defined.insert(name);
  }
  // A failed nm is reported here, before its empty or partial output could pass for a symbol list.
  ASSERT_EQ(pclose(pipe), 0);
  const std::set<std::string> expected{
      "brelt_actor_abi_magic",      "brelt_actor_abi_version",   "brelt_actor_plugin_init",
      "brelt_actor_plugin_shutdown", "brelt_actor_factory_new",   "brelt_actor_factory_free",
      "brelt_actor_run",            "brelt_actor_cancel",        "brelt_actor_grace_deadline",
      "brelt_actor_instance_free"};
  EXPECT_EQ(defined, expected);
}

}  // namespace
