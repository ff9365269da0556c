#pragma once
// Repairs of data and table definitions that older versions left in "chat.db", run by the schema
// run (schema.hpp), plus two small operations on the same tables used by other subsystems.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::database {

// Where messages without a conversation are collected.
inline constexpr std::string_view kOrphanConversationId = "default-conversation";
inline constexpr std::string_view kOrphanConversationTitle = "Previous Chat";
// "PRAGMA user_version" once the legacy data migration has run.
inline constexpr int kLegacyDataLevel = 1;

// Removes outbox entries without an owner whose synced row no longer exists; answers how many.
Result<std::int64_t> sweep_ownerless_outbox_rows(Db& db);

// Gives messages without a conversation to "default-conversation" ("Previous Chat"), owned by
// the most recently active usable profile.
Result<void> migrate_orphan_messages(Db& db, Clock const& clock = system_clock());

// Rebuilds the six tables whose foreign keys were created without ON DELETE CASCADE, all in one
// transaction with foreign keys switched off around it (and always switched back on). A table
// with columns the rebuild does not know is left alone and logged at error level on every launch.
// Must run outside a transaction.
Result<void> migrate_purge_cascades(Db& db);

// One-time data fixes below user_version 1. A failure is logged and retried next launch; it never
// fails the schema run, except when user_version itself cannot be read.
Result<void> run_legacy_data_migrations(Db& db);

// The provider answering in a conversation: its provider-runtime row, else agent_type for agent
// threads, else selected_provider. Nothing when the conversation is unknown or the chosen value
// is NULL.
Result<std::optional<std::string>> resolve_conversation_provider(Db& db, std::string_view conversation_id);

// Re-stamps the live messages of a conversation that just became privileged; changed messages are
// raised and queued for sync. No transaction of its own.
Result<void> stamp_existing_privileged_messages(Db& db, std::string_view conversation_id,
                                                Clock const& clock = system_clock());

}  // namespace tavro::database
