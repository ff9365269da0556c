// The remote schema on a real PostgreSQL over TLS: idempotent, the legacy constraint dropped, the
// references' cascades, a failure part-way; and the client's connection rules.
#include <gtest/gtest.h>

#include "support/scoped_variable.hpp"
#include "sync/sync_test_support.hpp"

namespace tavro::sync::test {
namespace {

// Runs ensure_remote_schema and connect_client against a PostgreSQL server and reads the outcome
// back from its catalogs and tables. The schema tests hand a connected client to
// ensure_remote_schema, then inspect the result through remote->query and remote->count, apart
// from that client. The connection tests vary the string (sslmode, host, password, port,
// gssencmode) and check either a working statement or the wording of the error. Errors from the
// client come back as values, so a test asserts that the call failed before it reads error().
class RemoteSchema : public SyncTest {};

TEST_F(RemoteSchema, TwiceChangesNothingAndMakesEightTablesAndElevenIndexes) {
    auto client = must(connect_client(remote->url()));
    ASSERT_TRUE(ensure_remote_schema(*client));
    auto const tables = "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'tavro_desktop'";
    // The prefix keeps out the indexes PostgreSQL makes by itself for primary keys and unique
    // constraints, which by default end in _pkey and _key, so only indexes created by name are
    // counted.
    auto const indexes =
        "SELECT count(*) FROM pg_indexes WHERE schemaname = 'tavro_desktop' AND indexname LIKE 'idx_%'";
    EXPECT_EQ(remote->count(tables), 8);
    // Four for parents and order, seven on row_version for the pull's reads above a cursor.
    EXPECT_EQ(remote->count(indexes), 11);
    EXPECT_EQ(remote->count("SELECT count(*) FROM pg_indexes WHERE schemaname = 'tavro_desktop' AND indexname LIKE "
                            "'%_row_version'"),
              7);
    // This row is the witness for the second call: a schema that was dropped and made again would
    // also show 8 tables, but the conversation count below would be 0 instead of 1.
    remote->query(
        "INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at, payload) VALUES "
        "('c', 't', 1, 1, '{}')");
    ASSERT_TRUE(ensure_remote_schema(*client));
    EXPECT_EQ(remote->count(tables), 8);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations"), 1);
    // A conversation needs its payload; a meeting gets {}.
    EXPECT_THROW(remote->query("INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at) VALUES "
                               "('d', 't', 1, 1)"),
                 std::runtime_error);
    // The insert leaves payload out, so it succeeds only through a column default.
    remote->query(
        "INSERT INTO tavro_desktop.meetings (id, title, started_at, status, created_at, updated_at) VALUES "
        "('m', 't', 1, 's', 1, 1)");
    EXPECT_EQ(remote->query("SELECT payload::text FROM tavro_desktop.meetings")[0][0], "{}");
}

TEST_F(RemoteSchema, DropsTheLegacyUniqueSequenceOfMessages) {
    // Builds the older layout by hand before ensure_remote_schema has run. The UNIQUE is unnamed,
    // so PostgreSQL derives messages_conversation_id_seq_key from the table, its columns and the
    // suffix; the checks below look for that name.
    remote->query(
        "CREATE SCHEMA tavro_desktop; CREATE TABLE tavro_desktop.conversations (id text PRIMARY KEY, title text NOT "
        "NULL, created_at bigint NOT NULL, updated_at bigint NOT NULL, archived_at bigint, deleted_at bigint, payload "
        "jsonb NOT NULL, row_version bigint NOT NULL DEFAULT 1); CREATE TABLE tavro_desktop.messages (id text PRIMARY "
        "KEY, conversation_id text NOT NULL REFERENCES tavro_desktop.conversations(id) ON DELETE CASCADE, seq bigint "
        "NOT NULL, role text NOT NULL, content text, created_at bigint NOT NULL, updated_at bigint NOT NULL, "
        "deleted_at bigint, payload jsonb NOT NULL, row_version bigint NOT NULL DEFAULT 1, UNIQUE (conversation_id, "
        "seq))");
    // Without this check the 0 further down would also pass if the constraint had never existed.
    EXPECT_EQ(remote->count("SELECT count(*) FROM pg_constraint WHERE conname = 'messages_conversation_id_seq_key'"),
              1);
    auto client = must(connect_client(remote->url()));
    ASSERT_TRUE(ensure_remote_schema(*client));
    EXPECT_EQ(remote->count("SELECT count(*) FROM pg_constraint WHERE conname = 'messages_conversation_id_seq_key'"),
              0);
    // m1 and m2 share conversation c and seq 1, so the insert goes through only if no uniqueness
    // on that pair is left, under whatever name.
    remote->query(
        "INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at, payload) VALUES "
        "('c','t',1,1,'{}');"
        "INSERT INTO tavro_desktop.messages (id, conversation_id, seq, role, created_at, updated_at, payload) VALUES "
        "('m1','c',1,'user',1,1,'{}'), ('m2','c',1,'user',1,1,'{}')");
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages"), 2);
}

TEST_F(RemoteSchema, ReferencesCascadeAsTheCopyExpects) {
    auto made = client();
    // Parents come before children because the foreign keys are checked statement by statement.
    // The chain is c with message m, event e and a draft; meeting mt pointing at c; segment s
    // under mt; assignment a under both mt and s.
    remote->query(
        "INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at, payload) VALUES "
        "('c','t',1,1,'{}');"
        "INSERT INTO tavro_desktop.messages (id, conversation_id, seq, role, created_at, updated_at, payload) VALUES "
        "('m','c',1,'user',1,1,'{}');"
        "INSERT INTO tavro_desktop.message_events (id, conversation_id, message_id, event_type, status, payload, "
        "created_at, updated_at) VALUES ('e','c','m','x','done','{}',1,1);"
        "INSERT INTO tavro_desktop.thread_drafts (conversation_id, text, updated_at) VALUES ('c','draft',1);"
        "INSERT INTO tavro_desktop.meetings (id, title, started_at, status, created_at, updated_at, "
        "agent_conversation_id) VALUES ('mt','t',1,'s',1,1,'c');"
        "INSERT INTO tavro_desktop.transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, "
        "created_at, updated_at, payload) VALUES ('s','mt',1,'a','w',0,1,'f',1,1,'{}');"
        "INSERT INTO tavro_desktop.meeting_speaker_assignments (id, meeting_id, source, source_key, display_name, "
        "scope, segment_id, created_at, updated_at) VALUES ('a','mt','x','k','n','segment','s',1,1)");
    remote->query("DELETE FROM tavro_desktop.conversations WHERE id = 'c'");
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages"), 0);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.message_events"), 0);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.thread_drafts"), 0);
    // The meeting must survive its conversation with the reference set to NULL, which reads back
    // as nullopt. Had the delete cascaded to it, there would be no row 0 to read.
    EXPECT_EQ(remote->query("SELECT agent_conversation_id FROM tavro_desktop.meetings")[0][0], std::nullopt);
    // Only the segment goes while meeting mt stays, so the assignment can disappear only by way of
    // its segment_id.
    remote->query("DELETE FROM tavro_desktop.transcript_segments WHERE id = 's'");
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.meeting_speaker_assignments"), 0);
    // A duplicate (meeting, seq) is refused under the default constraint name the re-queue matches.
    remote->query(
        "INSERT INTO tavro_desktop.transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, "
        "status, created_at, updated_at, payload) VALUES ('s1','mt',1,'a','w',0,1,'f',1,1,'{}')");
    // Sent through the client, not remote->query, because the kind and text of the error are what
    // matter here. Segment s is already deleted, so s1 took (mt, 1) freely and s2 is the first to
    // collide.
    auto const duplicate = made->execute(
        "INSERT INTO tavro_desktop.transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, "
        "created_at, updated_at, payload) VALUES ('s2','mt',1,'a','w',0,1,'f',1,1,'{}')");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().kind, PushError::Kind::Rejected);
    // 23505 is PostgreSQL's SQLSTATE for a unique violation.
    EXPECT_TRUE(duplicate.error().text.starts_with("ERROR 23505: ")) << duplicate.error().text;
    EXPECT_NE(duplicate.error().text.find("\"transcript_segments_meeting_id_seq_key\""), std::string::npos);
}

TEST_F(RemoteSchema, AFailureAtTheSeventhStatementKeepsTheFirstSix) {
    tavro::test::ScopedVariable faults("TAVRO_TEST_FAULTS", "sync.schema.step7=fail");
    auto client = must(connect_client(remote->url()));
    auto const failed = ensure_remote_schema(*client);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("failed to apply history sync schema: ")) << failed.error().message;
    auto const names = remote->query(
        "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables WHERE table_schema = "
        "'tavro_desktop'");
    // Tables made before the failure are still there, so the statements do not roll back as one
    // transaction. Calling again is how a half-made schema gets completed, which relies on each
    // statement accepting what already exists.
    EXPECT_EQ(names[0][0], "conversations,message_events,messages,thread_drafts");
}

TEST_F(RemoteSchema, TheTestCaIsTrustedAndAnUnknownOneRefusedUnderEveryModeButDisable) {
    // Has to run before the CA is taken away: it shows the server's certificate and host name pass
    // the strictest mode, so the refusals below come from the missing CA alone.
    EXPECT_TRUE(connect_client(remote->url("verify-full")));
    set_test_ca_file_for_testing(std::nullopt);
    tavro::test::ScopedVariable no_override("TAVRO_TEST_CA_FILE", std::nullopt);
    // In libpq's own terms prefer and allow do not insist on a verified certificate. Being refused
    // under them as well shows that connect_client applies a stricter rule than the mode asks for.
    for (auto const mode : {"prefer", "allow", "require", "verify-ca", "verify-full"}) {
        auto const refused = connect_client(remote->url(mode));
        ASSERT_FALSE(refused) << mode;
        EXPECT_NE(refused.error().message.find("certificate verify failed"), std::string::npos)
            << mode << ": " << refused.error().message;
        // The URL carries the password, so an error that echoed the URL would expose it.
        EXPECT_EQ(refused.error().message.find(remote->password()), std::string::npos);
    }
    // The key=value form with no sslmode at all must be refused too, so leaving the mode out is no
    // way round the check. Here the suffix holds the host without its port, unlike the URL form.
    auto const without_mode =
        connect_client(fmt::format("host=localhost port={} user={} password={} dbname={}", remote->port(),
                                   remote->role(), remote->password(), remote->name()));
    ASSERT_FALSE(without_mode);
    EXPECT_TRUE(without_mode.error().message.ends_with(" [host=localhost]")) << without_mode.error().message;
    // The CA is still unset; this connects because without TLS there is no certificate to check.
    auto plain = connect_client(remote->url("disable"));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_TRUE((*plain)->execute("SELECT 1"));
}

TEST_F(RemoteSchema, ACertificateForAnotherHostIsRefusedUnderEveryModeButDisable) {
    // libpq by itself compares the host name only under verify-full; here all five modes must do
    // it.
    for (auto const mode : {"prefer", "allow", "require", "verify-ca", "verify-full"}) {
        // The name checked is the host's; the address only says where to go.
        auto const text = fmt::format("postgresql://{}:{}@not-the-certified-host:{}/{}?hostaddr=127.0.0.1&sslmode={}",
                                      remote->role(), remote->password(), remote->port(), remote->name(), mode);
        auto const refused = connect_client(text);
        ASSERT_FALSE(refused) << mode;
        // This wording, and not "certificate verify failed", means the CA was accepted and the
        // name alone caused the refusal.
        EXPECT_NE(refused.error().message.find("does not match host name"), std::string::npos)
            << mode << ": " << refused.error().message;
    }
}

TEST_F(RemoteSchema, GssEncryptionIsNeverAskedForAndTlsStillChecked) {
    // Left as given, gssencmode=require would make libpq fail without GSS encryption, so
    // connecting at all shows the setting is overridden. Appending with & relies on url() already
    // having a query part.
    auto client = connect_client(remote->url() + "&gssencmode=require");
    ASSERT_TRUE(client) << client.error().message;
    // Looks up this connection's own backend. The cast to text gives "true", where a plain boolean
    // column would arrive as "t".
    auto const tls = (*client)->execute("SELECT ssl::text AS ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_TRUE(tls) << tls.error().text;
    ASSERT_EQ(tls->size(), 1U);
    EXPECT_EQ(must(tls->text(0, "ssl")), "true");
}

TEST_F(RemoteSchema, AWrongPasswordIsRefreshableAndKeepsItsSecret) {
    auto const refused = connect_client(remote->url("verify-full", "localhost", std::nullopt, "wrong-pw-123"));
    ASSERT_FALSE(refused);
    // The classifier works on text, so whatever connect_client wraps around the server's message
    // must keep the words it looks for.
    EXPECT_TRUE(is_refreshable_postgres_error_text(refused.error().message)) << refused.error().message;
    EXPECT_EQ(refused.error().message.find("wrong-pw-123"), std::string::npos);
    EXPECT_TRUE(refused.error().message.ends_with(fmt::format(" [host=localhost:{}]", remote->port())))
        << refused.error().message;
}

TEST_F(RemoteSchema, AClosedPortFailsFastWhateverConnectTimeoutTheStringCarries) {
    auto const closed = support::closed_loopback_port();
    // With sslmode=disable no certificate is involved, so the refusal comes from the TCP connect
    // itself.
    auto const refused =
        connect_client(fmt::format("postgresql://u:pw@127.0.0.1:{}/db?sslmode=disable&connect_timeout=2", closed));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(" -> "), std::string::npos) << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with(fmt::format(" [host=127.0.0.1:{}]", closed)));
}

}  // namespace
}  // namespace tavro::sync::test
