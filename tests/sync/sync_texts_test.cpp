// The pure parts of history sync: scope keys, the host of a connection string, which failures earn a
// fresh string, secret scrubbing, the vendor reply, the payload cap and the JSON value functions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "profiles/profile_purge.hpp"
#include "sync/connection_cache.hpp"
#include "sync/connection_reply.hpp"
#include "sync/outbox_push.hpp"
#include "sync/remote_client.hpp"
#include "sync/row_records.hpp"
#include "sync/sync_scope.hpp"

namespace tavro::sync {
namespace {

TEST(HistorySyncScope, CountsBytesAndKeepsPrefixesApart) {
    struct Case {
        HistorySyncConfig config;
        std::string key;
    };
    Case const cases[] = {
        {{"p1", "prj", "main", "db", {}}, "v2|2:p1|3:prj|4:main|2:db"},
        {{"\xC3\xA9", "", "b|c", "d", {}}, "v2|2:\xC3\xA9|0:|3:b|c|1:d"},
        {{"ab", "x", "y", "z", {}}, "v2|2:ab|1:x|1:y|1:z"},
    };
    for (auto const& c : cases) {
        auto const key = history_sync_scope(c.config);
        EXPECT_EQ(key, c.key);
        EXPECT_TRUE(key.starts_with(profiles::profile_scope_prefix(c.config.profile_id))) << key;
        EXPECT_EQ(scope_profile_id(key), c.config.profile_id) << key;
    }
    auto const ab = history_sync_scope({"ab", "p", "b", "d", {}});
    auto const abc = history_sync_scope({"abc", "p", "b", "d", {}});
    EXPECT_EQ(profiles::profile_scope_prefix("ab"), "v2|2:ab|");
    EXPECT_FALSE(abc.starts_with(profiles::profile_scope_prefix("ab")));
    EXPECT_FALSE(ab.starts_with(profiles::profile_scope_prefix("abc")));
    EXPECT_EQ(scope_profile_id("legacy"), std::nullopt);
    EXPECT_EQ(scope_profile_id("v2|9:ab|"), std::nullopt);
}

TEST(HistorySyncCacheKeys, BelongOnlyToTheirProfile) {
    auto const ab = history_sync_scope({"ab", "p", "b", "d", {}});
    EXPECT_TRUE(cached_connection_key_belongs_to_profile("connection_string_cached_at:" + ab, "ab"));
    EXPECT_TRUE(cached_connection_key_belongs_to_profile("connection_string:" + ab, "ab"));
    EXPECT_FALSE(cached_connection_key_belongs_to_profile("connection_string_cached_at:" + ab, "abc"));
    EXPECT_FALSE(cached_connection_key_belongs_to_profile("connection_string_cached_at:" + ab, "a"));
    EXPECT_FALSE(cached_connection_key_belongs_to_profile("other:" + ab, "ab"));
    EXPECT_FALSE(cached_connection_key_belongs_to_profile(ab, "ab"));
}

TEST(ConnectionHost, NeverShowsUserOrPassword) {
    std::pair<std::string_view, std::string_view> const table[] = {
        {"postgresql://u:pw@db.example.com:5432/hist?sslmode=require", "db.example.com:5432"},
        {"  postgres://u:p@ss@w@rd@host:1/db  ", "host:1"},
        {"postgres://host.only/db", "host.only"},
        {"postgresql://u:pw@h?x=1", "h"},
        {"postgresql://", ""},
        {"user=u password=secret host=10.0.0.1 port=5432", "10.0.0.1"},
        {"host= dbname=x", ""},
        {"hostaddr=1.2.3.4 dbname=x", "<unknown>"},
        {"dbname=x password=secret", "<unknown>"},
    };
    for (auto const& [text, host] : table)
        EXPECT_EQ(connection_host(text), host) << text;
}

TEST(RefreshableErrorText, ThreeCodesAndAFailedConnectThatNamesAuthentication) {
    std::pair<std::string_view, bool> const table[] = {
        {R"(connection to server at "h" (10.0.0.1), port 5432 failed: FATAL:  password authentication failed for )"
         R"(user "sync" [host=h:5432])",
         true},
        {"connection to server failed: SASL authentication went wrong [host=h]", true},
        {"FATAL 28P01: nope", true},
        {"ERROR 28000: no pg_hba.conf entry for host", true},
        {"ERROR 57P03: the database system is starting up", true},
        {"push aborted on transport failure: FATAL 28P01: password authentication failed", true},
        // A word in some other failure is no reason for a second attempt.
        {"THE PASSWORD IS WRONG", false},
        {"SASL Authentication went wrong", false},
        {"history sync pull failed applying messages row m (row_version 2): ERROR 23514: password too short", false},
        {"history sync pull failed applying messages row m (row_version 2): authentication [host=x] note", false},
        {"ERROR 23505: duplicate key value violates unique constraint", false},
        {"fatal 28p01: lower case code", false},
        {"connection refused [host=h]", false},
    };
    for (auto const& [text, refreshable] : table)
        EXPECT_EQ(is_refreshable_postgres_error_text(text), refreshable) << text;
}

TEST(ConnectionSecrets, AreScrubbedFromClientTexts) {
    EXPECT_EQ(scrub_connection_secrets(R"(missing "=" after "postgresql://sync:hunter2@h/db?x" in connection info)"),
              R"(missing "=" after "postgresql://***@h/db?x" in connection info)");
    EXPECT_EQ(scrub_connection_secrets("invalid password=hunter2 host=h"), "invalid password=*** host=h");
    EXPECT_EQ(scrub_connection_secrets("password = 'hun ter2' host=h"), "password = *** host=h");
    EXPECT_EQ(scrub_connection_secrets("no secret here"), "no secret here");
}

TEST(ConnectClient, AnUnparsableStringGivesItsTextAndNoSecret) {
    auto const made = connect_client("postgresql://sync:hunter2@db.example:5432/hist?sslmode=require&nonsense=1");
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message.find("[host=db.example:5432]"), std::string::npos) << made.error().message;
    EXPECT_EQ(made.error().message.find("hunter2"), std::string::npos) << made.error().message;
    // libpq quotes raw pieces of the string in some of its texts.
    for (auto const text : {"postgresql://sync:hunt%zzer2@db.example/hist", "postgresql://sync:hunter2@[::1/hist",
                            "host=h password=hunt'er2 port=x"}) {
        auto const quoted = connect_client(text);
        ASSERT_FALSE(quoted) << text;
        EXPECT_EQ(quoted.error().message.find("hunt"), std::string::npos) << quoted.error().message;
    }
    auto const key_value = connect_client("host=h password=hunter2 = broken");
    ASSERT_FALSE(key_value);
    EXPECT_EQ(key_value.error().message.find("hunter2"), std::string::npos) << key_value.error().message;
    EXPECT_TRUE(key_value.error().message.ends_with(" [host=h]")) << key_value.error().message;
}

TEST(ConnectionStringReply, IsReadStrictly) {
    struct Case {
        std::string_view body;
        std::string_view value;  // empty: a failure whose text holds `error`
        std::string_view error;
    };
    Case const cases[] = {
        {R"({"data":{"connection_string":"postgresql://h/db"}})", "postgresql://h/db", ""},
        {R"({"data":{"connection_string":"x","extra":1},"meta":true})", "x", ""},
        {R"({"data":{}})", "", "missing field `connection_string`"},
        {R"({"data":{"connection_string":"a","connection_string":"b"}})", "", "duplicate field `connection_string`"},
        {R"({"data":{"connection_string":5}})", "", "invalid type"},
        {R"({"data":{"connection_string":"x"}} trailing)", "", "trailing characters"},
        {R"([])", "", "struct DataEnvelope"},
        {R"({"data":[]})", "", "struct ConnectionStringData"},
    };
    for (auto const& c : cases) {
        auto const read = parse_connection_string_reply(c.body);
        if (!c.value.empty()) {
            ASSERT_TRUE(read) << c.body << ": " << read.error().message;
            EXPECT_EQ(read->expose(), c.value);
            continue;
        }
        ASSERT_FALSE(read) << c.body;
        EXPECT_TRUE(read.error().message.starts_with("connection string response parse failed: "))
            << read.error().message;
        EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
}

TEST(CheckedPayload, TheCapItselfPassesOneByteMoreFails) {
    // {"a":"..."} is 8 bytes around the text.
    nlohmann::json const at_cap{{"a", std::string(kPayloadCapBytes - 8, 'x')}};
    auto const passed = checked_payload(at_cap);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->size(), kPayloadCapBytes);
    nlohmann::json const over{{"a", std::string(kPayloadCapBytes - 7, 'x')}};
    auto const refused = checked_payload(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "history sync payload is too large: 2097153 bytes exceeds 2097152");
}

TEST(JsonValueFunctions, CarryTextsAsTheRowsNeed) {
    EXPECT_EQ(parse_json_opt(std::nullopt), nullptr);
    EXPECT_EQ(parse_json_opt(R"({"b":1,"a":[true]})").dump(), R"({"a":[true],"b":1})");
    EXPECT_EQ(parse_json_opt("not json"), nlohmann::json("not json"));
    EXPECT_EQ(parse_json_opt("null"), nullptr);
    nlohmann::json const forty_two = 42;
    nlohmann::json const null_value = nullptr;
    nlohmann::json const object = nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
    EXPECT_EQ(value_to_string_opt(&forty_two), "42");
    EXPECT_EQ(value_to_string_opt(&null_value), std::nullopt);
    EXPECT_EQ(value_to_string_opt(nullptr), std::nullopt);
    EXPECT_EQ(value_to_string_opt(&object), R"({"a":{"b":3,"y":2},"z":1})");
    nlohmann::json const record{{"kind", "agent"}, {"n", 1}, {"none", nullptr}};
    EXPECT_EQ(value_str(record), "agent");
    EXPECT_EQ(value_opt_str(record, "n"), std::nullopt);
    EXPECT_EQ(value_opt_str(record, "none"), std::nullopt);
    EXPECT_EQ(value_opt_str(record, "missing"), std::nullopt);
}

TEST(PushRank, PutsParentsFirst) {
    EXPECT_EQ(push_rank("conversations"), 0);
    EXPECT_EQ(push_rank("messages"), 1);
    EXPECT_EQ(push_rank("thread_drafts"), 3);
    EXPECT_EQ(push_rank("meeting_speaker_assignments"), 6);
    EXPECT_EQ(push_rank("Conversations"), 7);
}

}  // namespace
}  // namespace tavro::sync
