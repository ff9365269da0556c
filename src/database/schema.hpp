#pragma once
// The schema of "chat.db": every table of every subsystem, created here in one fixed order,
// with the column additions and data repairs that bring an older file forward. Each statement
// is safe to run again, so a run that failed half-way is simply repeated by the next opener.
#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::database {

// Brings the connection's database to the current schema and runs the migrations
// (migrations.hpp). Runs once per launch and path, on the connection that prepares it
// (connection.hpp). Must be called outside a transaction: the cascade rebuild switches foreign
// keys off around its own.
Result<void> setup_schema(Db& db, Clock const& clock = system_clock());

// Whether `table` has `column` (a missing table has none). Nothing is executed.
bool column_exists(Db& db, SqlName table, SqlName column);

// "ALTER TABLE {table} ADD COLUMN {column} {declaration}" when the column is missing.
Result<void> add_column_if_missing(Db& db, SqlName table, SqlName column, SqlFragment declaration);

// The profile registry's tables (profiles, profile_journal) with their avatar-column repair;
// step 1 of the schema run.
Result<void> setup_profiles_schema(Db& db);

// The chat-platform bridge settings (messaging_config), moving a table from before profile
// ownership into the owned form in one transaction; step 2 of the schema run.
Result<void> setup_config_schema(Db& db);

}  // namespace tavro::database
