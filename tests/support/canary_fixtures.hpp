#pragma once
// Canary fixtures for the deletion, purge and erasure tests: rows in every table a profile's data
// reaches, ids starting with a tag and a canary text in the content columns; a dump of every row to
// compare before and after; the rows that mention none of some markers.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/sqlite.hpp"
#include "support/must.hpp"

namespace tavro::test {

// Rows in every table the purge clears, all ids starting with `tag` (a marker no other text holds),
// and the canary text in the content columns. `scope` is the profile's history-sync scope.
inline std::string canary_records_sql(std::string const& tag, std::string const& profile_id, std::string const& canary,
                                      std::string const& scope) {
    return fmt::format(
        "INSERT INTO conversations (id, profile_id, title, created_at, draft) VALUES ('{0}c', '{1}', 't', 1, '{2} "
        "draft');"
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('{0}m', '{0}c', 'user', '{2} "
        "message', 1);"
        "INSERT INTO message_events (id, conversation_id, message_id, event_type, created_at) VALUES "
        "('{0}e', '{0}c', '{0}m', 'x', 1);"
        "INSERT INTO input_history (conversation_id, timestamp, content) VALUES ('{0}c', 1, '{2} input');"
        "INSERT INTO thread_skills (thread_id, project_root, skill_ref) VALUES ('{0}c', '/p', 's');"
        "INSERT INTO thread_skill_override_state (thread_id, project_root) VALUES ('{0}c', '/p');"
        "INSERT INTO dadod_provider_session_lifecycle (provider_session_id, conversation_id, updated_at) VALUES "
        "('{0}l', '{0}c', 1);"
        "INSERT INTO runtime_sessions (id, profile_id, title, created_at, updated_at, thread_id) VALUES "
        "('{0}rs1', NULL, 't', 1, 1, '{0}c');"
        "INSERT INTO runtime_sessions (id, profile_id, title, created_at, updated_at) VALUES ('{0}rs2', '{1}', 't', 1, "
        "1);"
        "INSERT INTO session_events (id, session_id, event_type, title, created_at) VALUES ('{0}se', '{0}rs2', 'x', "
        "'t', 1);"
        "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at) VALUES "
        "('{0}mt', '{1}', '{2} meeting', 1, 'done', 1, 1);"
        "INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, created_at) "
        "VALUES ('{0}sg', '{0}mt', 1, 'me', '{2} segment', 0, 1, 'final', 1);"
        "INSERT INTO meeting_speaker_assignments (id, meeting_id, source, source_key, display_name, scope, created_at, "
        "updated_at) VALUES ('{0}sa', '{0}mt', 'manual', 'k', 'n', 'meeting', 1, 1);"
        "INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at, "
        "agent_conversation_id) "
        "VALUES ('{0}lm', '{1}', 't', 1, 'done', 1, 1, '{0}c');"
        "INSERT INTO runs (id, profile_id, objective, created_at, updated_at) VALUES ('{0}r', '{1}', 'o', 1, 1);"
        "INSERT INTO run_tasks (id, run_id, title, brief, created_at, updated_at) VALUES ('{0}rt', '{0}r', 't', 'b', "
        "1, 1);"
        "INSERT INTO archived_employees (id, profile_id, slug, name, mode, avatar_seed, archived_at) VALUES "
        "('{0}ae', '{1}', 's', 'n', 'm', 'a', 1);"
        "INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) VALUES "
        "('conversations', '{0}c', '{1}', 'upsert', 1);"
        "INSERT INTO pending_memory_source_erase (source_uri, profile_id, enqueued_at) VALUES ('{0}u', '{1}', 1);"
        "INSERT INTO history_sync_state (table_name, sync_scope, updated_at) VALUES ('messages', '{3}', 1);"
        "INSERT INTO messaging_config (platform, profile_id) VALUES ('{0}slack', '{1}');",
        tag, profile_id, canary, scope);
}

// Every row of every table but the registry's, one text per row, sorted.
inline Result<std::vector<std::string>> dump_all_rows(database::Db& db) {
    auto const tables = TRY(db.query_all<std::string>(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('profiles', 'profile_journal') AND "
        "name NOT LIKE 'sqlite_%' ORDER BY name"));
    std::vector<std::string> rows;
    for (auto const& table : tables) {
        auto statement = TRY(db.prepare("SELECT * FROM \"" + table + "\""));
        while (TRY(statement.step()) == database::StepResult::Row) {
            std::string row = table + ":";
            for (int column = 0; column < statement.column_count(); ++column) {
                row += "|";
                if (statement.column_type(column) == database::ColumnType::Null) {
                    row += "NULL";
                } else if (statement.column_type(column) == database::ColumnType::Integer) {
                    row += std::to_string(TRY(statement.get<std::int64_t>(column)));
                } else if (statement.column_type(column) == database::ColumnType::Text) {
                    row += TRY(statement.get<std::string>(column));
                } else {
                    row += "<value>";
                }
            }
            rows.push_back(std::move(row));
        }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The rows that mention none of the markers.
inline std::vector<std::string> rows_without(std::vector<std::string> rows, std::vector<std::string> const& markers) {
    std::erase_if(rows, [&](std::string const& row) {
        return std::any_of(markers.begin(), markers.end(),
                           [&](std::string const& marker) { return row.find(marker) != std::string::npos; });
    });
    return rows;
}

}  // namespace tavro::test
