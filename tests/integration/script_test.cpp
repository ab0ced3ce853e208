// The dev host's script mode against the real plug-in: a line that nests
// too deep is refused with its line number before anything recurses over it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "dev_host.hpp"
#include "script.hpp"

namespace korvane::devhost {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Script, NestingBeyondTheLimitIsRefusedBeforeConversion) {
  const std::string too_deep = "line 2: nests deeper than 128 levels below the line";
  const struct {
    std::string args;
    std::string error;  // none: the action reaches the actor
  } cases[] = {
      {nested(128), ""},
      {nested(129), too_deep},
      {nested(60000), too_deep},
      {"[\"" + std::string(300, '[') + "\"]", ""},  // brackets inside a string do not count
      {"{}", "the arguments must be a JSON array"},
  };
  for (const auto& c : cases) {
    const auto dir = std::filesystem::temp_directory_path() / ("korvane-script-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto host = DevHost::open(KORVANE_PLUGIN_PATH, {dir, 0, 2});
    ASSERT_TRUE(host) << host.error();
    auto factory = (*host)->new_factory("", "/nonexistent/sidecar");
    ASSERT_TRUE(factory) << factory.error();
    std::istringstream script("{\"action\": \"listMounts\", \"args\": []}\n"
                              "{\"action\": \"listMounts\", \"args\": " + c.args + "}\n");
    std::ostringstream out;
    const int rc = run_script(**host, *factory, script, out);
    const std::string printed = out.str();
    if (c.error.empty()) {
      EXPECT_EQ(rc, 0) << printed.substr(0, 400);
      EXPECT_NE(printed.find("{\"reply\":{\"id\":2,"), std::string::npos) << printed.substr(0, 400);
    } else {
      EXPECT_EQ(rc, 1);
      EXPECT_NE(printed.find("{\"error\":\"" + c.error + "\"}"), std::string::npos) << printed.substr(0, 400);
      EXPECT_EQ(printed.find("{\"reply\":{\"id\":2,"), std::string::npos) << printed.substr(0, 400);
    }
    EXPECT_NE(printed.find("{\"reply\":{\"id\":1,"), std::string::npos) << printed.substr(0, 400);
    host->reset();
    std::filesystem::remove_all(dir);
  }
}

// An HTTP step with headers, an error and a record, as the actor sent them.
TEST(Script, StepsAndRepliesAsTheActorSeesThem) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-script-steps-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto host = DevHost::open(KORVANE_PLUGIN_PATH, {dir, 0, 2});
  ASSERT_TRUE(host) << host.error();
  auto factory = (*host)->new_factory("", "/nonexistent/sidecar");
  ASSERT_TRUE(factory) << factory.error();
  std::istringstream script(
      R"({"http": {"method": "GET", "uri": "/preview/abc", "headers": {"accept": "text/html"}, "body": ""}})" "\n"
      R"({"action": "readFile", "args": ["/x"]})" "\n");
  std::ostringstream out;
  EXPECT_EQ(run_script(**host, *factory, script, out), 0) << out.str();
  const auto printed = out.str();
  // The reply record's own order: status, headers, body.
  EXPECT_NE(printed.find(R"({"reply":{"id":1,"ok":{"status":404,"headers":{},"body":)"), std::string::npos) << printed;
  EXPECT_NE(printed.find(R"({"reply":{"id":2,"error":")"), std::string::npos) << printed;
  EXPECT_EQ(printed.find(R"("err":)"), std::string::npos) << printed;
  host->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::devhost
