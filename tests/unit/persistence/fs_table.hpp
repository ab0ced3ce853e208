// The file store's table, as the actor's schema declares it, for tests and
// benchmarks that run without the plug-in's start-up.
#pragma once

namespace korvane::persistence::testing {

inline constexpr const char* FS_TABLE =
    "CREATE TABLE IF NOT EXISTS korvane_fs_entries (\n"
    "\tpath TEXT PRIMARY KEY,\n\tis_directory INTEGER NOT NULL DEFAULT 0,\n\tcontent BLOB,\n"
    "\tmode INTEGER NOT NULL DEFAULT 33188,\n\tuid INTEGER NOT NULL DEFAULT 0,\n"
    "\tgid INTEGER NOT NULL DEFAULT 0,\n\tsize INTEGER NOT NULL DEFAULT 0,\n"
    "\tatime_ms INTEGER NOT NULL,\n\tmtime_ms INTEGER NOT NULL,\n\tctime_ms INTEGER NOT NULL,\n"
    "\tbirthtime_ms INTEGER NOT NULL,\n\tsymlink_target TEXT,\n\tnlink INTEGER NOT NULL DEFAULT 1\n);\n";

}  // namespace korvane::persistence::testing
