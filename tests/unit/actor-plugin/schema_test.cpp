/*
 * Runs the schema script against a real database file, and checks that running it again keeps the
 * stored rows and that deleting a session deletes its events.
 */
#include "actor-plugin/persistence/schema.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "actor_db.hpp"

namespace korvane::persistence {
namespace {

TEST(Schema, RunsTwiceOverAFilledDatabase) {
  // The process id keeps test processes that run side by side off each other's file, and the
  // removal clears what an aborted run may have left.
  const auto file = std::filesystem::temp_directory_path() / ("korvane-schema-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(file);
  auto db = devhost::ActorDb::open(file);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->exec(SCHEMA));
  ASSERT_TRUE((*db)->exec("INSERT INTO korvane_sessions VALUES ('s', 'a', '{}', NULL, 1);"
                          "INSERT INTO korvane_session_events (session_id, seq, event, created_at) VALUES ('s', 1, '{}', 2);"));
  ASSERT_TRUE((*db)->exec(SCHEMA));
  // Parameters and rows travel as CBOR: 0x80 is an empty parameter list, and 0x81 0xA1 0x61 'n'
  // 0x01 is an array of one map from "n" to 1.
  auto rows = (*db)->query("SELECT count(*) AS n FROM korvane_session_events", {{0x80}});
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::uint8_t>{0x81, 0xA1, 0x61, 'n', 0x01}));  // [{"n": 1}]
  // The foreign key cascades.
  ASSERT_TRUE((*db)->run("DELETE FROM korvane_sessions WHERE session_id = ?", {{0x81, 0x61, 's'}}));
  rows = (*db)->query("SELECT count(*) AS n FROM korvane_session_events", {{0x80}});
  EXPECT_EQ(*rows, (std::vector<std::uint8_t>{0x81, 0xA1, 0x61, 'n', 0x00}));
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace korvane::persistence
