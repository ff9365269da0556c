#pragma once
// What the deletion and erasure tests share: the removal tests' application (real keyring of
// scripts/with-secret-service, real "chat.db", the history-sync lock, the real gate), two profiles
// signed in at the vendor stand-in with the same session, and helpers that read the outbox, the
// queues and the index files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/app_paths.hpp"
#include "database/sqlite.hpp"
#include "erasure/memory_source_erase.hpp"
#include "meetings/note_deletes.hpp"
#include "profiles/removal_test_support.hpp"
#include "search/conversation_index.hpp"
#include "search/transcript_index.hpp"
#include "search/vector_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::erasure::test {

using profiles::test::RemovalApp;
using tavro::test::must;

class ErasureTest : public testing::Test {
protected:
    void SetUp() override {
        TAVRO_REQUIRE_THROWAWAY_KEYRING();
        vendor = support::VendorStandIn::start();
        app.emplace(profiles::test::test_service());
        ana = app->add("user-ana", "org-a");
        bo = app->add("user-bo", "org-b");
        vendor->set_session({.access_token = "tok", .refresh_token = "refresh", .session_id = std::nullopt});
        for (auto const* profile : {&ana, &bo}) {
            app->store(profile->id, ProfileCredentialKind::AccessToken, "tok");
            app->store(profile->id, ProfileCredentialKind::RefreshToken, "refresh");
        }
    }

    void TearDown() override { await_background(); }
    // The background erases and note deletes this test started have finished.
    static void await_background() {
        for (int i = 0; i < 3000 && (memory_erases_in_flight() > 0 || meetings::note_deletes_in_flight() > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // "table:row_id:op" of the outbox in queue order.
    std::vector<std::string> outbox() {
        return app->db([](database::Db& db) {
            return db.query_all<std::string>(
                "SELECT table_name || ':' || row_id || ':' || op FROM sync_outbox ORDER BY id");
        });
    }
    std::vector<std::string> queued_sources() {
        return app->db([](database::Db& db) {
            return db.query_all<std::string>(
                "SELECT source_uri || '|' || IFNULL(profile_id, 'NULL') FROM pending_memory_source_erase WHERE "
                "source_uri LIKE "
                "'tavro://%' ORDER BY "
                "source_uri");
        });
    }
    std::int64_t pending_cleanups() { return app->count("SELECT COUNT(*) FROM pending_erasure_cleanup"); }
    std::filesystem::path data_dir() const { return app->paths().data_dir(); }

    // One indexed chunk of the conversation, carrying `text`, for its message `message` (a made-up
    // one by default: the start-up sweep removes it unless "chat.db" holds it).
    void index_conversation(std::string const& conversation, std::string const& profile_id, std::string const& text,
                            std::optional<std::string> const& message = std::nullopt) {
        auto index = must(search::open_index_db(data_dir()));
        must(
            index.execute("INSERT INTO conv_chunks (message_id, conversation_id, kind, role, title, text, timestamp, "
                          "seq, indexed_at, "
                          "profile_id) VALUES (?1, ?2, 'message', 'user', 't', ?3, 1, 0, 1, ?4)",
                          message.value_or(conversation + "-m"), conversation, text, profile_id));
        must(index.execute("INSERT INTO conv_fts (rowid, text) VALUES (?1, ?2)", index.last_insert_rowid(), text));
    }
    std::int64_t indexed_chunks(std::string const& conversation) {
        auto index = must(search::open_index_db(data_dir()));
        return must(
            index.query_one<std::int64_t>("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = ?1", conversation));
    }
    void index_meeting(std::string const& meeting, std::string const& text) {
        auto index = must(search::open_transcript_db(data_dir()));
        std::vector<float> vector(search::kEmbeddingDim, 0.25F);
        must(search::insert_transcript_chunk(index, meeting, 1, 1, text, vector, 1));
    }
    std::int64_t indexed_meeting_chunks(std::string const& meeting) {
        auto index = must(search::open_transcript_db(data_dir()));
        return must(
            index.query_one<std::int64_t>("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = ?1", meeting));
    }

    ::tavro::test::TempAppData home;
    std::unique_ptr<support::VendorStandIn> vendor;
    std::optional<RemovalApp> app;
    profiles::Profile ana;
    profiles::Profile bo;
};

// Whether `needle` occurs anywhere in the file (a missing file holds nothing).
inline bool file_contains(std::filesystem::path const& file, std::string const& needle) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(needle) != std::string::npos;
}

}  // namespace tavro::erasure::test
