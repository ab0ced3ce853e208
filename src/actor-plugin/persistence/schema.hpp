// The actor database's schema: one script of IF NOT EXISTS statements, safe
// to run again over a filled database (the plug-in runs it at start-up).
#pragma once

#include <string_view>

namespace korvane::persistence {

// Sets up the tables for preview tokens, file entries, sessions and session events, with their
// indexes. Running it again leaves an existing table as it is, so a column added to this text does
// not reach a database that already has that table. The default mode 33188 is octal 0100644, a
// regular file with rw-r--r--. SQLite applies the cascade from sessions to events only while
// foreign key enforcement is on. The index on session_id and seq serves the MAX(seq) lookup and
// the ordered event reads, but it is not unique, so distinct numbers depend on the code that
// appends.
inline constexpr std::string_view SCHEMA =
    "CREATE TABLE IF NOT EXISTS korvane_preview_tokens (\n"
    "\ttoken TEXT PRIMARY KEY,\n"
    "\tport INTEGER NOT NULL,\n"
    "\tcreated_at INTEGER NOT NULL,\n"
    "\texpires_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_preview_tokens_expires_at\n"
    "\tON korvane_preview_tokens(expires_at);\n"
    "CREATE TABLE IF NOT EXISTS korvane_fs_entries (\n"
    "\tpath TEXT PRIMARY KEY,\n"
    "\tis_directory INTEGER NOT NULL DEFAULT 0,\n"
    "\tcontent BLOB,\n"
    "\tmode INTEGER NOT NULL DEFAULT 33188,\n"
    "\tuid INTEGER NOT NULL DEFAULT 0,\n"
    "\tgid INTEGER NOT NULL DEFAULT 0,\n"
    "\tsize INTEGER NOT NULL DEFAULT 0,\n"
    "\tatime_ms INTEGER NOT NULL,\n"
    "\tmtime_ms INTEGER NOT NULL,\n"
    "\tctime_ms INTEGER NOT NULL,\n"
    "\tbirthtime_ms INTEGER NOT NULL,\n"
    "\tsymlink_target TEXT,\n"
    "\tnlink INTEGER NOT NULL DEFAULT 1\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_fs_entries_parent\n"
    "\tON korvane_fs_entries(path);\n"
    "CREATE TABLE IF NOT EXISTS korvane_sessions (\n"
    "\tsession_id TEXT PRIMARY KEY,\n"
    "\tagent_type TEXT NOT NULL,\n"
    "\tcapabilities TEXT NOT NULL,\n"
    "\tagent_info TEXT,\n"
    "\tcreated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS korvane_session_events (\n"
    "\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\tsession_id TEXT NOT NULL,\n"
    "\tseq INTEGER NOT NULL,\n"
    "\tevent TEXT NOT NULL,\n"
    "\tcreated_at INTEGER NOT NULL,\n"
    "\tFOREIGN KEY (session_id) REFERENCES korvane_sessions(session_id) ON DELETE CASCADE\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_session_events_session_seq\n"
    "\tON korvane_session_events(session_id, seq);\n";

}  // namespace korvane::persistence
