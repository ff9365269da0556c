#pragma once
// What the history-sync tests share: the removal tests' application (real keyring of
// scripts/with-secret-service, real "chat.db", the history-sync lock), a profile signed in at the
// vendor stand-in, a database of its own on the cluster of scripts/with-postgres, trusted through
// the test CA, whose connection string the stand-in answers for project "prj", branch "main".
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/service_urls.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"
#include "profiles/removal_test_support.hpp"
#include "support/postgres_cluster.hpp"
#include "support/temp_app_data.hpp"
#include "support/vendor_stand_in.hpp"
#include "sync/remote_client.hpp"
#include "sync/remote_schema.hpp"
#include "sync/sync_run.hpp"

namespace tavro::sync::test {

using profiles::test::RemovalApp;
using tavro::test::must;

class SyncTest : public testing::Test {
protected:
    void SetUp() override {
        TAVRO_REQUIRE_THROWAWAY_KEYRING();
        TAVRO_REQUIRE_POSTGRES();
        set_test_ca_file_for_testing(support::postgres_cluster()->ca_file);
        remote = support::TestDatabase::create();
        vendor = support::VendorStandIn::start();
        app.emplace(profiles::test::test_service());
        ana = app->add("user-ana", "org-a");
        vendor->set_session({.access_token = "tok", .refresh_token = "refresh", .session_id = std::nullopt});
        app->store(ana.id, ProfileCredentialKind::AccessToken, "tok");
        app->store(ana.id, ProfileCredentialKind::RefreshToken, "refresh");
        vendor->set_connection_string("prj", "main", remote->url());
    }
    void TearDown() override {
        app.reset();
        set_test_ca_file_for_testing(std::nullopt);
    }

    HistorySyncConfig config(std::vector<std::string> excluded = {}) const {
        return HistorySyncConfig{.profile_id = ana.id,
                                 .project_id = "prj",
                                 .branch_id = "main",
                                 .database_name = "hist",
                                 .excluded_conversation_ids = std::move(excluded)};
    }
    Result<HistorySyncSummary> run_now(std::vector<std::string> excluded = {}) {
        return app->run(run_history_sync_once(app->app(), config(std::move(excluded))));
    }
    // A client of the test's database, its schema in place.
    std::unique_ptr<RemoteClient> client() {
        auto made = must(connect_client(remote->url()));
        must(ensure_remote_schema(*made));
        return made;
    }

    // ---- local rows, written as the app's writers do (bumped version, queued) ----
    void conversation(std::string const& id, std::string const& title = "t", std::int64_t created = 1'000) {
        app->db([&](database::Db& db) -> Result<void> {
            TRY(db.execute("INSERT INTO conversations (id, profile_id, title, created_at) VALUES (?1, ?2, ?3, ?4)", id,
                           ana.id, title, created));
            return database::mark_sync_upsert(db, "conversations", id);
        });
    }
    void message(std::string const& id, std::string const& conversation_id, std::int64_t timestamp,
                 std::string const& content = "hello") {
        app->db([&](database::Db& db) -> Result<void> {
            TRY(
                db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (?1, ?2, "
                           "'user', ?3, ?4)",
                           id, conversation_id, content, timestamp));
            return database::mark_sync_upsert(db, "messages", id);
        });
    }
    void meeting(std::string const& id) {
        app->db([&](database::Db& db) -> Result<void> {
            TRY(
                db.execute("INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at) "
                           "VALUES (?1, ?2, 'standup', 10, 'done', 10, 10)",
                           id, ana.id));
            return database::mark_sync_upsert(db, "meetings", id);
        });
    }
    void segment(std::string const& id, std::string const& meeting_id, std::int64_t seq) {
        app->db([&](database::Db& db) -> Result<void> {
            TRY(
                db.execute("INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, "
                           "status, created_at) VALUES (?1, ?2, ?3, 'A', 'words', 0, 5, 'final', 10)",
                           id, meeting_id, seq));
            return database::mark_sync_upsert(db, "transcript_segments", id);
        });
    }
    // "table:row_id" of the profile's queued (not parked) entries in id order.
    std::vector<std::string> queued() {
        return app->db([](database::Db& db) {
            return db.query_all<std::string>(
                "SELECT table_name || ':' || row_id FROM sync_outbox WHERE conflict = 0 ORDER BY id");
        });
    }

    ::tavro::test::TempAppData home;
    std::unique_ptr<support::TestDatabase> remote;
    std::unique_ptr<support::VendorStandIn> vendor;
    std::optional<RemovalApp> app;
    profiles::Profile ana;
};

}  // namespace tavro::sync::test
