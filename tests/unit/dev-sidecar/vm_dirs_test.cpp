// What a sidecar leaves in the temporary directory when the plug-in ends it
// with SIGKILL: the next sidecar to start removes it, never a live one's.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "support/dev_sidecar_driver.hpp"

namespace korvane::devsidecar::testing {
namespace {

namespace fs = std::filesystem;

std::set<std::string> bases(const fs::path& tmp) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("korvane-dev-sidecar-")) names.insert(e.path().filename().string());
  return names;
}

TEST(VmDirectories, AKilledSidecarsBaseGoesWhenTheNextStartsAndLiveOnesStay) {
  std::string made = (fs::temp_directory_path() / "korvane-vmdirs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path tmp = made;
  const std::map<std::string, std::string> env{{"TMPDIR", made}};
  // Not made by a sidecar (no owner lock): left alone.
  fs::create_directory(tmp / "korvane-dev-sidecar-stranger");

  DevSidecar live(env);
  live.open_vm();
  auto before = bases(tmp);
  ASSERT_EQ(before.size(), 2u);

  auto killed = std::make_unique<DevSidecar>(env);
  killed->open_vm();
  auto with_killed = bases(tmp);
  ASSERT_EQ(with_killed.size(), 3u);
  ::kill(killed->pid(), SIGKILL);
  killed.reset();
  EXPECT_EQ(bases(tmp), with_killed) << "nothing removes it until a sidecar starts";

  DevSidecar next(env);
  next.open_vm();
  auto after = bases(tmp);
  for (const auto& name : before) EXPECT_TRUE(after.contains(name)) << name;
  for (const auto& name : with_killed) {
    if (before.contains(name)) continue;
    EXPECT_FALSE(after.contains(name)) << "the killed sidecar's " << name;
  }
  EXPECT_EQ(after.size(), 3u);  // the stranger, the live one and the new one

  std::error_code ec;
  fs::remove_all(tmp, ec);
}

}  // namespace
}  // namespace korvane::devsidecar::testing
