// The index commands and the conversation commands' indexing as the page calls them: the
// system's command table behind the headless call path, a real "chat.db" behind the shared pool,
// and the indexes start-up registers, on real files with the real sqlite-vec.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "conversations/conversation_handlers.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/resource_dir.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "profiles/profile_owner_steps.hpp"
#include "search/conversation_index.hpp"
#include "search/transcript_index.hpp"
#include "search_fixture.hpp"

namespace tavro::search::test {
namespace {

using nlohmann::json;

// p1 is the default owner in the helpers below. p2 lets a test check whether a command reaches
// another profile's rows.
constexpr char kProfiles[] =
    "INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, state, created_at, "
    "last_active_at) VALUES ('p1', 'u1', 'p1@example.com', 'P1', 'o1', 'O', 'ready', 1, 1), "
    "('p2', 'u2', 'p2@example.com', 'P2', 'o2', 'O', 'ready', 1, 1);";

json vector_json(std::vector<float> const& v) { return json(v); }

// Two databases are in play: the pool's chat database, which holds the conversations and messages,
// and the separate index file that index() opens. exec() changes the first without telling the
// second, which is how tests create the drift that the back-fill has to repair.
class SearchCommandsTest : public testing::Test {
protected:
    SearchCommandsTest() {
        runtime = must(Runtime::start());
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(paths.data_dir()));
        pool = must(database::DbPool::open(options));
        must(pool->with_connection([](database::Db& db) { return db.execute_batch(kProfiles); }));
        must(states.put(pool));
        // Put in place before the indexes are registered, because the registration receives this
        // registry and the last test runs the clean-up through it.
        must(states.put(std::make_shared<profiles::ProfileOwnerSteps>()));
        must(register_search_indexes(states, paths.data_dir()));
        // The handle receives plain pointers to members of the fixture. They are declared before
        // it and so are destroyed after it.
        app = std::make_unique<AppHandle>(
            AppHandle::Services{.paths = &paths, .stores = &stores, .states = &states, .runtime = runtime.get()});
        dispatcher = std::make_unique<CommandDispatcher>(command_table(), *app);
        caller = std::make_unique<HeadlessCaller>(*dispatcher);
    }
    // The caller goes first so that no further call can start. The runtime is then stopped while
    // the dispatcher, the handle and the registry still exist, since members are destroyed only
    // after this body.
    ~SearchCommandsTest() override {
        caller.reset();
        runtime->stop();
    }

    // A rejection is recorded as a failure but does not end the test; the caller goes on with a
    // null value.
    json resolve(std::string const& command, json const& arguments) {
        auto const answer = caller->call(command, arguments);
        if (!answer.resolved()) {
            ADD_FAILURE() << command << " rejected: " << answer.json;
            return nullptr;
        }
        return answer.value();
    }
    // The answer's text as the page gets it, members in their order.
    std::string text(std::string const& command, json const& arguments) {
        return caller->call(command, arguments).json;
    }
    // Expects the command to fail and returns its error, which must be a JSON string. An
    // unexpected success is recorded and gives an empty string.
    std::string reject(std::string const& command, json const& arguments) {
        auto const answer = caller->call(command, arguments);
        if (answer.resolved()) {
            ADD_FAILURE() << command << " resolved: " << answer.json;
            return "";
        }
        return answer.value().get<std::string>();
    }
    // Writes straight to the chat database, past the commands and therefore past their indexing.
    void exec(std::string_view sql) {
        must(pool->with_connection([&](database::Db& db) { return db.execute_batch(sql); }));
    }
    std::filesystem::path index_path() { return paths.data_dir() / "indexes" / "conversations.db"; }
    database::Db index() { return must(open_index_db(paths.data_dir())); }
    // Opens a new connection for each count, so it sees what is committed on disk and whatever
    // opening the index does has already happened.
    std::int64_t index_count(std::string_view sql) {
        auto db = index();
        return scalar<std::int64_t>(db, sql);
    }
    void chat(std::string const& id, std::string const& profile = "p1", std::string const& title = "Weekly sync") {
        resolve("create_conversation", {{"profileId", profile}, {"id", id}, {"title", title}});
    }
    // The provider is null by default. Tests pass the private model's name to show that such a
    // message takes its conversation out of the index.
    void save(std::string const& id, std::string const& conversation, std::string const& content,
              std::int64_t timestamp = 1000, json provider = nullptr) {
        resolve("save_message", {{"id", id},
                                 {"conversationId", conversation},
                                 {"role", "user"},
                                 {"content", content},
                                 {"timestamp", timestamp},
                                 {"provider", provider}});
    }

    // Initialized in this order: paths comes from home and stores from paths. The constructor body
    // fills in the pointers afterwards.
    tavro::test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    StateRegistry states;
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<database::DbPool> pool;
    std::unique_ptr<AppHandle> app;
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<HeadlessCaller> caller;
};

TEST_F(SearchCommandsTest, ASavedMessageIsFoundWhenTheSaveAnswersAndFollowsItsConversation) {
    chat("c1");
    save("m1", "c1", "the quarterly budget review");
    // Checked straight after the save without any waiting, so the row must be written before the
    // command answers.
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE message_id = 'm1' AND profile_id = 'p1'"), 1);
    EXPECT_EQ(text("search_conversations_fts", {{"profileId", "p1"}, {"query", "budget"}}),
              R"([{"messageId":"m1","conversationId":"c1","kind":"chat","role":"user","title":"Weekly sync",)"
              R"("agentType":null,"projectRoot":null,"timestamp":1000,"seq":0,"text":"the quarterly budget review",)"
              R"("distance":0.0,"isArchived":false}])");

    // A rename and an archive reach the index before they answer.
    resolve("update_conversation", {{"id", "c1"}, {"title", "Planning"}});
    // The word occurs only in the new title, not in the message, so this hit proves that the
    // rename reached the full-text rows. The match ignores case.
    EXPECT_EQ(resolve("search_conversations_fts", {{"profileId", "p1"}, {"query", "planning"}}).size(), 1U);
    resolve("archive_conversation", {{"id", "c1"}});
    // An archived conversation is hidden from a default search, but its rows stay in the index, as
    // the next search with includeArchived shows.
    EXPECT_TRUE(resolve("search_conversations_fts", {{"profileId", "p1"}, {"query", "budget"}}).empty());
    auto const archived = resolve("search_conversations_fts",
                                  {{"profileId", "p1"}, {"query", "budget"}, {"filters", {{"includeArchived", true}}}});
    ASSERT_EQ(archived.size(), 1U);
    EXPECT_EQ(archived[0]["isArchived"], true);
    resolve("unarchive_conversation", {{"id", "c1"}});
    auto const back = resolve("search_conversations_fts", {{"profileId", "p1"}, {"query", "budget"}});
    ASSERT_EQ(back.size(), 1U);
    EXPECT_EQ(back[0]["isArchived"], false);

    // Privacy Mode takes the conversation out; a later save of it adds nothing.
    resolve("set_conversation_privileged", {{"id", "c1"}, {"privileged", true}});
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks"), 0);
    save("m2", "c1", "still private");
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks"), 0);
}

TEST_F(SearchCommandsTest, VectorsAreStoredPerChunkAndSearched) {
    chat("c1");
    save("m1", "c1", "alpha");
    save("m2", "c1", "beta", 2000);
    EXPECT_EQ(resolve("get_embedding_dimension", json::object()), 1536);
    // Nine characters are "alpha" (5) plus "beta" (4). A null vectorSearch means that vector
    // search works; otherwise it holds the reason why not.
    EXPECT_EQ(text("conversation_embedding_backlog", {{"profileId", "p1"}}),
              R"({"chunks":2,"chars":9,"vectorSearch":null})");
    auto const chunks = resolve("unembedded_conversation_chunks", {{"profileId", "p1"}});
    ASSERT_EQ(chunks.size(), 2U);
    EXPECT_EQ(chunks[0]["text"], "alpha");
    // Chunks are handed out in ascending id order, and the vector calls below rely on it: the
    // first is "alpha" and the second "beta".
    EXPECT_LT(chunks[0]["chunkId"].get<std::int64_t>(), chunks[1]["chunkId"].get<std::int64_t>());
    EXPECT_TRUE(resolve("unembedded_conversation_chunks", {{"profileId", "p1"}, {"limit", 0}}).empty());
    EXPECT_TRUE(resolve("unembedded_conversation_chunks", {{"profileId", "p2"}}).empty());

    EXPECT_EQ(reject("index_conversation_embeddings",
                     {{"chunkId", chunks[0]["chunkId"]}, {"embedding", std::vector<float>(1535, 0.0F)}}),
              "Invalid parameter name: expected embedding dim 1536, got 1535");
    // The vector has the right length here, so the refusal can only be about the chunk id, which
    // does not exist.
    EXPECT_FALSE(
        reject("index_conversation_embeddings", {{"chunkId", 999999}, {"embedding", vector_json(basis(0))}}).empty());
    resolve("index_conversation_embeddings", {{"chunkId", chunks[0]["chunkId"]}, {"embedding", vector_json(basis(0))}});
    resolve("index_conversation_embeddings", {{"chunkId", chunks[1]["chunkId"]}, {"embedding", vector_json(basis(1))}});
    EXPECT_EQ(text("conversation_embedding_backlog", {{"profileId", "p1"}}),
              R"({"chunks":0,"chars":0,"vectorSearch":null})");

    // The query equals the vector of "beta", hence distance 0 for m2. The other unit vector is the
    // square root of 2 away.
    auto const hits = resolve("search_conversations", {{"profileId", "p1"}, {"queryEmbedding", vector_json(basis(1))}});
    ASSERT_EQ(hits.size(), 2U);
    EXPECT_EQ(hits[0]["messageId"], "m2");
    EXPECT_EQ(hits[0]["distance"], 0.0);
    // The text must show the digits of a 32-bit float. The same value widened to a double would
    // print more of them, starting 1.41421353.
    EXPECT_EQ(hits[1]["distance"].dump(), "1.4142135");
    auto const wrong = reject("search_conversations", {{"profileId", "p1"}, {"queryEmbedding", {1, 2, 3}}});
    EXPECT_NE(wrong.find("Dimension mismatch"), std::string::npos) << wrong;
    // Raw text again, because building the arguments as a JSON object would drop the repeated key
    // before the command saw it.
    auto const twice =
        caller->call("search_conversations_fts", CommandPayload::from_text(R"({"profileId":"p1","query":"a",)"
                                                                           R"("filters":{"kinds":[],"kinds":[]}})"));
    ASSERT_FALSE(twice.resolved());
    EXPECT_NE(twice.json.find("duplicate field `kinds`"), std::string::npos) << twice.json;

    // The second delete finds nothing and must still succeed. The vectors go together with the
    // chunks they belong to.
    resolve("delete_conversation_index", {{"conversationId", "c1"}});
    resolve("delete_conversation_index", {{"conversationId", "c1"}});
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_embeddings"), 0);
}

// The page's vector for a chunk arrives while the save's re-index replaces that chunk.
TEST_F(SearchCommandsTest, AVectorRacingAReindexIsRefusedAndTheBackfillRemovesOrphans) {
    chat("c1");
    save("m1", "c1", "first text");
    auto const chunks = resolve("unembedded_conversation_chunks", {{"profileId", "p1"}});
    ASSERT_EQ(chunks.size(), 1U);
    auto const chunk_id = chunks[0]["chunkId"].get<std::int64_t>();
    // The hook runs inside the embedding command, before the vector is stored. Re-indexing the
    // message there replaces its chunk by one with a new id, so the id the page holds is out of
    // date when the store happens.
    set_before_embedding_store_for_testing([this] {
        auto db = index();
        must(reindex_message(db, message("m1", "c1", "replaced text"), 2000));
    });
    EXPECT_EQ(reject("index_conversation_embeddings", {{"chunkId", chunk_id}, {"embedding", vector_json(basis(0))}}),
              "chunk " + std::to_string(chunk_id) + " is no longer in the index");
    // Cleared before the next embedding call, which would otherwise re-index the message once more
    // and be refused as well. The hook also captures this fixture.
    set_before_embedding_store_for_testing({});
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_embeddings"), 0);

    // A vector left by an earlier version or a crash: the back-fill takes it out, and keeps the rest.
    auto const current = resolve("unembedded_conversation_chunks", {{"profileId", "p1"}})[0]["chunkId"];
    resolve("index_conversation_embeddings", {{"chunkId", current}, {"embedding", vector_json(basis(1))}});
    {
        auto db = index();
        // Kept in a named variable because BlobRef only refers to the bytes, which must live until
        // the statement has run.
        auto const blob = embedding_to_blob(basis(2));
        must(db.execute("INSERT INTO conv_embeddings (chunk_id, embedding) VALUES (424242, ?1)",
                        database::BlobRef{blob}));
    }
    // One real vector and one orphan. The count opens the index anew and still sees both, so
    // opening alone does not remove this orphan; the back-fill does.
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_embeddings"), 2);
    resolve("backfill_conversation_fts", {{"profileId", "p1"}});
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_embeddings WHERE chunk_id = 424242"), 0);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_embeddings"), 1);
}

// sqlite-vec is registered once per process, so a process without it is a child: the test runs
// again in a new process (gtest's "threadsafe" death-test style) whose resource folder these name.
constexpr char kChildResources[] = "TAVRO_TEST_SEARCH_CHILD_RESOURCES";
// The environment carries both paths because the new process builds its own fixture with its own
// temporary home and cannot see the parent's members.
constexpr char kParentData[] = "TAVRO_TEST_SEARCH_PARENT_DATA";

class WithoutVectorsTest : public SearchCommandsTest {
protected:
    // The base constructor has finished by now, so the child's resource folder is set after the
    // chat database was opened and the indexes were registered, but before the first command.
    WithoutVectorsTest() {
        if (char const* resources = std::getenv(kChildResources)) set_resource_dir_for_testing(resources);
    }
    static bool in_child() { return std::getenv(kChildResources) != nullptr; }

    // The parent keeps its own sqlite-vec; the child starts with `resources`.
    void run_child(std::filesystem::path const& resources) {
        // The parent loads sqlite-vec from its real resources before it sets the variables. They
        // have to be set before the child starts, since it inherits the environment at that
        // moment.
        if (!in_child()) {
            database::init_sqlite_vec();
            ::setenv(kChildResources, resources.c_str(), 1);
            ::setenv(kParentData, paths.data_dir().c_str(), 1);
        }
        // In this style the child is a fresh run of the test program that repeats this test from
        // its start up to the statement below. A plain fork would inherit the parent's registered
        // sqlite-vec.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // _Exit ends the child without running destructors or exit handlers, so only the exit code
        // and the text on stderr reach the parent.
        EXPECT_EXIT(std::_Exit(child_checks()), testing::ExitedWithCode(0), "");
        // Removed again so that later tests in this process do not take themselves for the child.
        if (!in_child()) {
            ::unsetenv(kChildResources);
            ::unsetenv(kParentData);
        }
    }

    // Failures go to stderr, which the parent shows when the exit code is not 0.
    int child_checks() {
        int failures = 0;
        // Counts failures by hand, because a gtest expectation that failed in the child would not
        // show in its exit code.
        auto check = [&](bool ok, std::string const& what) {
            if (!ok) {
                std::fprintf(stderr, "%s\n", what.c_str());
                ++failures;
            }
        };
        // A command that resolves gives a text starting with "resolved: ", which can never equal
        // the expected reason, so an unwanted success also fails the comparison.
        auto refusal = [&](std::string const& command, json const& arguments) {
            auto const answer = caller->call(command, arguments);
            return answer.resolved() ? "resolved: " + answer.json : answer.value().get<std::string>();
        };
        auto answer = [&](std::string const& command, json const& arguments) {
            auto const got = caller->call(command, arguments);
            check(got.resolved(), command + " rejected: " + got.json);
            return got.resolved() ? got.value() : json(nullptr);
        };
        std::string const prefix = "Vector search is unavailable: ";
        answer("create_conversation", {{"profileId", "p1"}, {"id", "c1"}, {"title", "Weekly sync"}});
        answer("save_message", {{"id", "m1"},
                                {"conversationId", "c1"},
                                {"role", "user"},
                                {"content", "the quarterly budget review"},
                                {"timestamp", 1000}});
        // Saving and full-text search must work in full without the library.
        auto const found = answer("search_conversations_fts", {{"profileId", "p1"}, {"query", "budget"}});
        check(found.is_array() && found.size() == 1, "full-text search found " + found.dump());

        auto const backlog = answer("conversation_embedding_backlog", {{"profileId", "p1"}});
        auto const reason = backlog.value("vectorSearch", json(nullptr));
        check(reason.is_string() && reason.get<std::string>().starts_with(prefix), "backlog: " + backlog.dump());
        // The reason from the backlog becomes the expected text for every vector command below, so
        // they must all refuse in the same words.
        std::string const text = reason.is_string() ? reason.get<std::string>() : "";
        // The vector has the right length, so that a length error cannot hide the missing library.
        check(refusal("index_conversation_embeddings", {{"chunkId", 1}, {"embedding", basis(0)}}) == text,
              "index_conversation_embeddings");
        check(refusal("unembedded_conversation_chunks", {{"profileId", "p1"}}) == text,
              "unembedded_conversation_chunks");
        check(refusal("search_conversations", {{"profileId", "p1"}, {"queryEmbedding", basis(0)}}) == text,
              "search_conversations");
        // The save has already indexed the only message, so nothing is left to write.
        check(answer("backfill_conversation_fts", {{"profileId", "p1"}}) == 0, "the back-fill");

        json const project = {{"projectPath", "/p"}};
        // The code index reports the same reason in its status instead of failing the call.
        check(answer("init_project_index", project).value("vectorSearch", json(nullptr)) == text, "init status");
        check(answer("get_index_status", project).value("vectorSearch", json(nullptr)) == text, "index status");
        json code = project;
        code["chunk"] = {{"file_path", "a.rs"},      {"start_line", 1},    {"end_line", 2},    {"content", "fn a"},
                         {"chunk_type", "function"}, {"language", "rust"}, {"file_hash", "h"}, {"embedding", basis(0)}};
        check(refusal("index_chunk", code) == text, "index_chunk");
        json query = project;
        query["queryEmbedding"] = basis(0);
        query["limit"] = 5;
        check(refusal("search_codebase", query) == text, "search_codebase");
        json const transcript = {{{"seqStart", 0}, {"seqEnd", 1}, {"text", "t"}, {"embedding", basis(0)}}};
        check(refusal("index_meeting_transcript", {{"meetingId", "mt1"}, {"chunks", transcript}}) == text,
              "index_meeting_transcript");
        check(refusal("search_transcripts", {{"queryEmbedding", basis(0)}}) == text, "search_transcripts");
        // The text search over transcripts needs no vectors and resolves. It finds nothing because
        // the indexing above was refused.
        check(answer("search_transcripts_like", {{"query", "t"}}) == json::array(), "search_transcripts_like");
        check(answer("delete_meeting_transcript_index", {{"meetingId", "mt1"}}).is_null(), "the meeting's delete");

        // Deletes work: Privacy Mode takes the conversation out, and so does a delete in the
        // parent's index, whose vector stays until sqlite-vec is back.
        answer("set_conversation_privileged", {{"id", "c1"}, {"privileged", true}});
        // This is the child's own index; the block below opens the parent's, where a vector is
        // stored.
        check(index_count("SELECT COUNT(*) FROM conv_chunks") == 0, "Privacy Mode left rows");
        auto shared = open_index_db(std::getenv(kParentData));
        check(shared.has_value(), "the parent's index does not open");
        // The vector table cannot be used without sqlite-vec, so the delete must remove the chunks
        // and succeed without it.
        if (shared) check(delete_conversation_chunks(*shared, "shared").has_value(), "the delete failed");
        // _Exit does not promise to flush streams, so the messages are pushed out here.
        std::fflush(stderr);
        return failures == 0 ? 0 : 1;
    }

    // A conversation with a stored vector, which the child deletes while it lacks sqlite-vec.
    void plant_shared_vector() {
        chat("shared");
        save("s1", "shared", "kept vector");
        auto const chunks = resolve("unembedded_conversation_chunks", {{"profileId", "p1"}});
        ASSERT_EQ(chunks.size(), 1U);
        resolve("index_conversation_embeddings", {{"chunkId", chunks[0]["chunkId"]}, {"embedding", basis(3)}});
        EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_embeddings"), 1);
    }
    void expect_vector_gone_at_the_next_open() {
        // The parent has sqlite-vec, so opening the index here can drop the vector the child had
        // to leave. The flag table must be empty again afterwards, so no clean-up stays pending.
        EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = 'shared'"), 0);
        EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_embeddings"), 0);
        EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_flags"), 0);
    }
};

TEST_F(WithoutVectorsTest, WithoutTheLibraryChunksAndFullTextWorkAndVectorCallsSayWhy) {
    // The child repeats this body from the top, which is why each step that needs vectors is
    // guarded.
    if (!in_child()) plant_shared_vector();
    auto const empty = home.root() / "resources-without-vec0";
    // An existing folder with no library in it. The child has a different temporary home and takes
    // the folder from the environment, not from this path.
    std::filesystem::create_directories(empty);
    run_child(empty);
    if (!in_child()) expect_vector_gone_at_the_next_open();
}

TEST_F(WithoutVectorsTest, ATruncatedLibraryIsTheSameAsNone) {
    if (!in_child()) plant_shared_vector();
    auto const damaged = home.root() / "resources-truncated-vec0";
    // Follows the layout in which the library is looked up below the resource folder.
    auto const library = damaged / "sqlite-vec" / "linux-x64" / "vec0.so";
    if (!in_child()) {
        std::filesystem::create_directories(library.parent_path());
        auto const real = database::sqlite_vec_library_path();
        ASSERT_TRUE(real.has_value());
        std::ifstream in(*real, std::ios::binary);
        // The first 4,096 bytes make a file that exists and starts like the real library but
        // cannot be loaded, so a check for existence alone would not be enough.
        std::string head(4096, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        std::ofstream(library, std::ios::binary) << head;
    }
    // The library written above is complete on disk by now, since its temporary stream closed at
    // the end of that statement.
    run_child(damaged);
    if (!in_child()) expect_vector_gone_at_the_next_open();
}

TEST_F(SearchCommandsTest, AMessageTheCapRemovesLeavesTheIndexWithTheSaveThatRemovedIt) {
    chat("c1");
    save("m0", "c1", "zqxcapcanary", 1);
    auto const chunk = resolve("unembedded_conversation_chunks", {{"profileId", "p1"}})[0]["chunkId"];
    resolve("index_conversation_embeddings", {{"chunkId", chunk}, {"embedding", vector_json(basis(0))}});
    // 999 newer messages behind the index's back, then the 1,001st through the command.
    std::string rows;
    // The timestamps run from 10 to 1008, later than m0's 1 and earlier than the last message's
    // 5000. m0 is therefore the oldest, and the one that goes when the 1,001st message arrives.
    for (int i = 0; i < 999; ++i) {
        rows += std::string(rows.empty() ? "" : ", ") + "('f" + std::to_string(i) + "', 'c1', 'user', 'filler', " +
                std::to_string(10 + i) + ")";
    }
    exec("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES " + rows);
    save("m1001", "c1", "the newest", 5000);
    // Chunks, full-text rows and vectors are checked one by one, because a message could leave one
    // table and stay in another.
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE message_id = 'm0' OR text LIKE '%zqxcapcanary%'"), 0);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_fts WHERE conv_fts MATCH 'zqxcapcanary'"), 0);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_embeddings"), 0);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE message_id = 'm1001'"), 1);
}

TEST_F(SearchCommandsTest, TheBackfillRemovesRowsOfGoneMessagesAndPrivilegedConversations) {
    chat("kept");
    chat("deleted");
    chat("privileged");
    save("k1", "kept", "zqxkeptcanary");
    save("d1", "deleted", "zqxdeletedcanary");
    save("p1m", "privileged", "zqxprivilegedcanary");
    save("k2", "kept", "zqxremovedcanary", 2000);
    // Behind the index's back: a conversation deleted, one message deleted, Privacy Mode set.
    exec(
        "DELETE FROM message_events WHERE conversation_id = 'deleted' OR message_id = 'k2';"
        "DELETE FROM messages WHERE conversation_id = 'deleted' OR id = 'k2';"
        "DELETE FROM conversations WHERE id = 'deleted';"
        "UPDATE conversations SET privileged = 1 WHERE id = 'privileged';");
    // Compares the index with the chat database, so it finds rows whose message or conversation is
    // gone although no command reported the deletion.
    resolve("backfill_conversation_fts", {{"profileId", "p1"}});
    for (auto const* word : {"zqxdeletedcanary", "zqxprivilegedcanary", "zqxremovedcanary"}) {
        EXPECT_EQ(index_count(std::string("SELECT COUNT(*) FROM conv_fts WHERE conv_fts MATCH '") + word + "'"), 0)
            << word;
    }
    // Only k1 is left. k2 belonged to the same conversation, which shows that single messages are
    // removed and not just whole conversations.
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks"), 1);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_fts WHERE conv_fts MATCH 'zqxkeptcanary'"), 1);
}

// A save's re-index is held at the index while Privacy Mode is switched on.
TEST_F(SearchCommandsTest, PrivacyModeSwitchedOnDuringAReindexLeavesNoRow) {
    chat("c1");
    save("m0", "c1", "zqxbeforecanary");
    // reached tells the test that the save has arrived at the hook; release lets it continue.
    // Together they fix an order that would otherwise depend on timing.
    std::promise<void> reached;
    std::promise<void> release;
    std::atomic<bool> first{true};
    // A shared future, copied into the hook, can be waited on by more than one call. After the
    // release each wait returns at once.
    auto const released = release.get_future().share();
    conversations::set_before_reindex_for_testing([&, released] {
        // A promise can be set only once, and a second call would throw, so just the first passage
        // signals.
        if (first.exchange(false)) reached.set_value();
        released.wait();
    });
    auto saving = std::async(std::launch::async, [&] { save("m1", "c1", "zqxpausedcanary", 2000); });
    // The save is now held before its re-index, so the switch below starts in the middle of it.
    reached.get_future().wait();
    auto privacy = std::async(std::launch::async,
                              [&] { resolve("set_conversation_privileged", {{"id", "c1"}, {"privileged", true}}); });
    // Without the conversation's lane the switch finishes here, before the re-index lands.
    (void)privacy.wait_for(std::chrono::milliseconds(500));
    // The save finishes first and the switch then deletes its row. In the opposite order the late
    // re-index would put the private text back.
    release.set_value();
    saving.get();
    privacy.get();
    // Cleared only after both calls have ended, because the hook refers to local variables of this
    // test.
    conversations::set_before_reindex_for_testing({});
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks"), 0);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_fts WHERE conv_fts MATCH 'zqxpausedcanary'"), 0);
}

TEST_F(SearchCommandsTest, ADeleteTheIndexRefusedIsRepairedByTheBackfill) {
    chat("c1");
    save("m1", "c1", "zqxrepaircanary");
    // The index cannot be opened while Privacy Mode goes on: the switch answers, the rows stay.
    auto const aside = index_path().string() + ".aside";
    std::filesystem::rename(index_path(), aside);
    // A directory in place of the file makes opening the index fail without damaging the real one.
    std::filesystem::create_directory(index_path());
    EXPECT_TRUE(resolve("set_conversation_privileged", {{"id", "c1"}, {"privileged", true}}).is_null());
    // remove() takes away an empty directory only, so this would fail if anything had been written
    // inside.
    std::filesystem::remove(index_path());
    std::filesystem::rename(aside, index_path());
    // The row has outlived the switch: a failing index does not stop Privacy Mode from being
    // turned on, and the back-fill has to catch up.
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks"), 1);
    resolve("backfill_conversation_fts", {{"profileId", "p1"}});
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks"), 0);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_fts WHERE conv_fts MATCH 'zqxrepaircanary'"), 0);
}

TEST_F(SearchCommandsTest, AMessageSavedInPrivacyModeNeverComesBack) {
    chat("c1");
    save("m1", "c1", "zqxbeforecanary");
    resolve("set_conversation_privileged", {{"id", "c1"}, {"privileged", true}});
    save("m2", "c1", "zqxduringcanary", 2000);
    // With the mode off again, only what is recorded about each message can keep m2 out; the
    // conversation itself is no longer private.
    resolve("set_conversation_privileged", {{"id", "c1"}, {"privileged", false}});
    {
        // A row an earlier version wrote for it.
        auto db = index();
        must(reindex_message(db, message("m2", "c1", "zqxduringcanary"), 1));
    }
    resolve("backfill_conversation_fts", {{"profileId", "p1"}});
    // The second run shows that the back-fill does not add again what the first one removed.
    resolve("backfill_conversation_fts", {{"profileId", "p1"}});
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE message_id = 'm2'"), 0);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_fts WHERE conv_fts MATCH 'zqxduringcanary'"), 0);
    for (auto const& chunk : resolve("unembedded_conversation_chunks", {{"profileId", "p1"}}))
        EXPECT_EQ(chunk["text"].get<std::string>().find("zqxduringcanary"), std::string::npos);
    // Switching on stamped m1 too, so it stays out as well; only a message saved later comes back.
    EXPECT_EQ(resolve("conversation_embedding_backlog", {{"profileId", "p1"}})["chunks"], 0);
    // Saved after the switch-off, so it is indexed as usual and is the only chunk waiting for a
    // vector.
    save("m3", "c1", "zqxaftercanary", 3000);
    EXPECT_EQ(resolve("conversation_embedding_backlog", {{"profileId", "p1"}})["chunks"], 1);
}

TEST_F(SearchCommandsTest, AMessageOfThePrivateModelTakesItsConversationOutAtOnce) {
    chat("c1");
    chat("c2");
    save("m1", "c1", "zqxfirstcanary");
    save("m2", "c1", "zqxsecondcanary", 2000);
    save("o1", "c2", "zqxothercanary");
    auto const chunks = resolve("unembedded_conversation_chunks", {{"profileId", "p1"}});
    ASSERT_EQ(chunks.size(), 3U);
    // Each of the three chunks gets a vector, so the count below can show that two go and one
    // stays.
    for (std::size_t i = 0; i < chunks.size(); ++i)
        resolve("index_conversation_embeddings", {{"chunkId", chunks[i]["chunkId"]}, {"embedding", basis(i)}});
    save("m3", "c1", "zqxprivatecanary", 3000, "tavro-private");
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = 'c1'"), 0);
    // OR works as an operator here, because this text goes straight to FTS5 and is not quoted word
    // by word.
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_fts WHERE conv_fts MATCH 'zqxfirstcanary OR zqxsecondcanary "
                          "OR zqxprivatecanary'"),
              0);
    // The remaining vector belongs to o1 in the untouched conversation.
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_embeddings"), 1);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = 'c2'"), 1);
}

TEST_F(SearchCommandsTest, ConcurrentSavesOfOneMessageLeaveTheStoredTextIndexed) {
    chat("c1");
    // The interleaving differs from run to run, so many rounds are needed to make a wrong order
    // likely to show.
    for (int round = 0; round < 50; ++round) {
        std::string const id = "r" + std::to_string(round);
        std::vector<std::future<void>> saves;
        for (int k = 0; k < 6; ++k) {
            saves.push_back(std::async(std::launch::async, [this, id, round, k] {
                // The text names the round and the writer, so a mismatch tells which save won in
                // each database.
                save(id, "c1", "zqxv" + std::to_string(round) + "x" + std::to_string(k), 1000 + round);
            }));
        }
        for (auto& saving : saves)
            saving.get();
        // Any of the six texts may win. The index must hold the one that the chat database kept.
        auto const stored = must(pool->with_connection([&](database::Db& db) {
            return db.query_one<std::string>("SELECT content FROM messages WHERE id = ?1", id);
        }));
        auto db = index();
        auto const indexed = must(db.query_all<std::string>("SELECT text FROM conv_chunks WHERE message_id = ?1", id));
        // Comparing the whole list also catches a second chunk left behind by a save that lost.
        EXPECT_EQ(indexed, std::vector<std::string>{stored}) << id;
    }
}

TEST_F(SearchCommandsTest, TheBackfillCountsTheChunksItWrote) {
    chat("c1");
    exec(
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
        "('long', 'c1', 'user', printf('%.*c', 2000, 'a'), 1), ('blank', 'c1', 'user', ' ', 2), "
        "('short', 'c1', 'user', 'one', 3)");
    // The 2,000 letters make two chunks, "one" makes a single chunk and the blank message none, so
    // the count is of chunks and not of messages.
    EXPECT_EQ(resolve("backfill_conversation_fts", {{"profileId", "p1"}}), 3);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks"), 3);
    EXPECT_EQ(resolve("backfill_conversation_fts", {{"profileId", "p1"}}), 0);
}

TEST_F(SearchCommandsTest, TheMetaRefreshReadsChatDbAndAnUnknownConversationLeavesTheIndexUnopened) {
    EXPECT_EQ(reject("update_conversation_index_meta", {{"conversationId", "nope"}}), "conversation not found");
    // The conversation is looked up before the index is opened, so a wrong id does not even create
    // the file.
    EXPECT_FALSE(std::filesystem::exists(index_path()));
    chat("c1");
    save("m1", "c1", "hello");
    exec("UPDATE conversations SET title = 'Renamed elsewhere', is_archived = 1 WHERE id = 'c1'");
    // The command passes only the id, so the title and the archive flag must come from the chat
    // database.
    EXPECT_TRUE(resolve("update_conversation_index_meta", {{"conversationId", "c1"}}).is_null());
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_fts WHERE conv_fts MATCH 'elsewhere'"), 1);
    EXPECT_EQ(index_count("SELECT is_archived FROM conv_chunks"), 1);
}

TEST_F(SearchCommandsTest, TheBackfillIndexesWhatIsMissingAndPurgesPrivateModelConversationsOfEveryProfile) {
    chat("c1");
    chat("c2", "p2");
    chat("private", "p2");
    save("m1", "c1", "one");
    save("m2", "c1", "two");
    save("m3", "c2", "three");
    save("p1m", "private", "was public");
    // Rows written behind the index's back: the back-fill's to find.
    exec(
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
        "('m4', 'c1', 'user', 'four', 4000), ('blank', 'c1', 'user', '   ', 5000)");
    exec(
        "INSERT INTO conversations (id, title, created_at, profile_id, privileged) VALUES ('secret', 't', 1, 'p1', 1)");
    exec(
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
        "('s1', 'secret', 'user', 'hidden', 1)");
    // Marks the conversation through its selected model, while its message was saved as a public
    // one and is already indexed.
    exec("UPDATE conversations SET selected_provider = 'tavro-private' WHERE id = 'private'");

    // m4's one chunk (the blank message writes none); the private conversation of p2 is purged although p1 runs.
    EXPECT_EQ(resolve("backfill_conversation_fts", {{"profileId", "p1"}}), 1);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = 'private'"), 0);
    // m4 was missing and is now indexed; m3 shows that the other conversation of p2 is kept.
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE message_id IN ('m4', 'm3')"), 2);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE message_id = 's1'"), 0);
    // Again: the blank message is looked at, but writes nothing and counts nothing.
    EXPECT_EQ(resolve("backfill_conversation_fts", {{"profileId", "p1"}}), 0);
    EXPECT_EQ(resolve("backfill_conversation_fts", {{"profileId", "nobody"}}), 0);

    // A message sent with the private model takes its whole conversation out.
    save("m5", "c1", "private reply", 6000, "tavro-private");
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = 'c1'"), 0);
    // The rows of c1 are still in the chat database, yet the back-fill must not bring them back.
    EXPECT_EQ(resolve("backfill_conversation_fts", {{"profileId", "p1"}}), 0);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = 'c1'"), 0);
}

TEST_F(SearchCommandsTest, TranscriptCommandsIndexAndSearch) {
    json chunks = json::array();
    chunks.push_back({{"seqStart", 0}, {"seqEnd", 3}, {"text", "Ana: budget is up 50%"}, {"embedding", basis(0)}});
    chunks.push_back({{"seqStart", 4}, {"seqEnd", 7}, {"text", "Ben: next steps"}, {"embedding", basis(1)}});
    // Answers with the number of chunks stored.
    EXPECT_EQ(resolve("index_meeting_transcript", {{"meetingId", "mt1"}, {"chunks", chunks}}), 2);
    EXPECT_EQ(resolve("indexed_transcript_meeting_ids", json::object()), json::array({"mt1"}));
    EXPECT_EQ(text("search_transcripts_like", {{"query", "50%"}}),
              R"([{"meetingId":"mt1","seqStart":0,"seqEnd":3,"text":"Ana: budget is up 50%","distance":0.0}])");
    // The query equals the second chunk's vector and the limit is 1, so the first chunk is cut
    // off.
    auto const near = resolve("search_transcripts", {{"queryEmbedding", basis(1)}, {"limit", 1}});
    ASSERT_EQ(near.size(), 1U);
    EXPECT_EQ(near[0]["seqStart"], 4);
    // A chunk without seqEnd is refused by name instead of getting a default.
    json missing = json::array({{{"seqStart", 0}, {"text", "t"}, {"embedding", basis(0)}}});
    EXPECT_NE(
        reject("index_meeting_transcript", {{"meetingId", "mt1"}, {"chunks", missing}}).find("missing field `seqEnd`"),
        std::string::npos);
    EXPECT_TRUE(resolve("delete_meeting_transcript_index", {{"meetingId", "mt1"}}).is_null());
    EXPECT_TRUE(resolve("indexed_transcript_meeting_ids", json::object()).empty());
}

TEST_F(SearchCommandsTest, ARemovedProfilesConversationsAndMeetingsLeaveBothIndexes) {
    chat("c1");
    chat("c2");
    save("m1", "c1", "one");
    save("m2", "c2", "two");
    {
        // The block closes this connection before the clean-up runs on the runtime's threads.
        auto transcripts = must(open_transcript_db(paths.data_dir()));
        must(index_meeting_chunks(transcripts, "mt1",
                                  {{.seq_start = 0, .seq_end = 1, .text = "t", .embedding = basis(0)}}, 1));
        must(index_meeting_chunks(transcripts, "mt2",
                                  {{.seq_start = 0, .seq_end = 1, .text = "t", .embedding = basis(0)}}, 1));
    }
    // The purge's slot, as start-up filled it.
    auto done = boost::asio::co_spawn(runtime->executor(),
                                      profiles::run_index_cleanup(*app, {"c1", "unknown"}, {"mt1", "unknown"}),
                                      boost::asio::use_future);
    // A time limit makes a clean-up that never finishes fail the test instead of blocking it.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Rethrows an exception from the clean-up. Both lists contain an unknown id, which must not
    // raise one.
    done.get();
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = 'c1'"), 0);
    EXPECT_EQ(index_count("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = 'c2'"), 1);
    auto transcripts = must(open_transcript_db(paths.data_dir()));
    // The two meetings hold the same text and vector, so only the meeting id can have decided
    // which one was removed.
    EXPECT_EQ(must(indexed_meeting_ids(transcripts)), std::vector<std::string>{"mt2"});
}

}  // namespace
}  // namespace tavro::search::test
