// Whole runs through the command, the connection-string cache and its retry rule, the lock's order
// and the secret's absence from every output, against the stand-in, the keyring and the cluster.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/async_mutex.hpp"
#include "credentials/credential_store.hpp"
#include "erasure/conversation_deletion.hpp"
#include "erasure/full_erasure.hpp"
#include "erasure/memory_source_erase.hpp"
#include "gate/tool_authorization.hpp"
#include "support/app_services.hpp"
#include "support/bounded_wait.hpp"
#include "support/log_capture.hpp"
#include "sync/connection_cache.hpp"
#include "sync/sync_test_support.hpp"

namespace tavro::sync::test {
namespace {

using support::Reply;

std::string file_text(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SyncRun : public SyncTest {
protected:
    std::size_t fetches() const {
        return vendor->count("GET", support::VendorStandIn::connection_string_path("prj", "main"));
    }
    Result<Secret> fetch(ForceRefresh force, Clock const& clock) {
        return app->run(get_connection_string(app->app(), config(), force, clock));
    }
    std::string cached_at_key() const { return "connection_string_cached_at:" + history_sync_scope(config()); }
};

TEST_F(SyncRun, TheCommandPushesTheProfilesRowsAndCountsWhatStays) {
    conversation("c");
    message("m", "c", 1);
    conversation("kept");
    CommandDispatcher dispatcher{command_table(), app->app()};
    HeadlessCaller caller{dispatcher};
    nlohmann::json const args{{"profileId", ana.id},
                              {"projectId", "prj"},
                              {"branchId", "main"},
                              {"databaseName", "hist"},
                              {"excludedConversationIds", {"kept"}}};
    auto const answer = caller.call("history_sync_run_now", args);
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // The launch's first run pulls from version 0, so the two rows just pushed come back (unchanged).
    EXPECT_EQ(answer.value(),
              (nlohmann::json{{"pushed", 2}, {"pulled", 2}, {"backfilled", 2}, {"queued", 1}, {"conflicts", 0}}));
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages"), 1);
    // The next run: back-filled already, nothing new.
    auto const again = caller.call("history_sync_run_now", nlohmann::json{{"profileId", ana.id},
                                                                          {"projectId", "prj"},
                                                                          {"branchId", "main"},
                                                                          {"databaseName", "hist"},
                                                                          {"excludedConversationIds", nullptr}});
    ASSERT_TRUE(again.resolved()) << again.json;
    EXPECT_EQ(again.value()["backfilled"], 0);
    EXPECT_EQ(again.value()["pushed"], 1);  // "kept", no longer excluded
    EXPECT_EQ(again.value()["pulled"], 0);  // "kept" went up at version 1, not above the cursor
    // Mistyped arguments get the argument error before anything runs.
    auto const mistyped = caller.call("history_sync_run_now", nlohmann::json{{"profileId", 5}});
    ASSERT_FALSE(mistyped.resolved());
    EXPECT_NE(mistyped.json.find("invalid args"), std::string::npos) << mistyped.json;
    EXPECT_EQ(fetches(), 1U);  // the cache served the second run
}

TEST_F(SyncRun, RefusesProfilesThatAreMissingOrBeingRemoved) {
    auto missing = config();
    missing.profile_id = "nobody";
    auto const refused = app->run(run_history_sync_once(app->app(), missing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "history sync refused for profile nobody: profile is not registered on this device");
    app->sql("UPDATE profiles SET state = 'removing'");
    auto const removing = run_now();
    ASSERT_FALSE(removing);
    EXPECT_EQ(removing.error().message,
              fmt::format("history sync refused for profile {}: profile is being removed", ana.id));
    EXPECT_EQ(fetches(), 0U);
}

TEST_F(SyncRun, AWrongPasswordFirstGetsOneFreshStringAndTheSecondAttemptCounts) {
    conversation("c");
    auto const wrong = remote->url("verify-full", "localhost", std::nullopt, "not-the-password");
    vendor->queue_connection_reply("prj", "main",
                                   Reply::json(200, nlohmann::json{{"data", {{"connection_string", wrong}}}}.dump()));
    tavro::test::LogCapture logs;
    auto const summary = run_now();
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->pushed, 1U);
    EXPECT_EQ(summary->backfilled, 1U);
    EXPECT_EQ(fetches(), 2U);
    EXPECT_TRUE(logs.lines_containing("[HistorySync] sync failed").empty());
    // The refetched string replaced the cached one.
    auto const cached = credential_store::read(app->app(), connection_string_descriptor(history_sync_scope(config())));
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ((*cached)->expose(), remote->url());
}

TEST_F(SyncRun, AFetchFailureIsFinalAndLoggedWithoutTheSecret) {
    vendor->queue_connection_reply("prj", "main", Reply::json(503, "{}"));
    tavro::test::LogCapture logs;
    auto const failed = run_now();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "connection string request failed: HTTP 503 Service Unavailable");
    EXPECT_EQ(fetches(), 1U);
    EXPECT_EQ(logs.lines_containing("[HistorySync] sync failed for profile " + ana.id +
                                    ": connection string request failed: HTTP 503")
                  .size(),
              1U);
    // A refused password twice: the second attempt's text, and still no secret anywhere.
    auto const wrong = remote->url("verify-full", "localhost", std::nullopt, "bad-password-1");
    for (int i = 0; i < 2; ++i)
        vendor->queue_connection_reply(
            "prj", "main", Reply::json(200, nlohmann::json{{"data", {{"connection_string", wrong}}}}.dump()));
    auto const refused = run_now();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("password authentication failed"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(fetches(), 3U);
    for (auto const& line : logs.lines()) {
        EXPECT_EQ(line.find(remote->password()), std::string::npos) << line;
        EXPECT_EQ(line.find("bad-password-1"), std::string::npos) << line;
    }
    EXPECT_EQ(refused.error().message.find("bad-password-1"), std::string::npos);
    auto const store = file_text(app->file("history_sync.json"));
    EXPECT_EQ(store.find(remote->password()), std::string::npos);
    EXPECT_EQ(store.find("postgresql://"), std::string::npos);
    struct stat info{};
    ASSERT_EQ(::stat(app->file("history_sync.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(SyncRun, TheCacheIsFreshForADayLessOneMillisecond) {
    ManualClock clock(10'000'000'000);
    ASSERT_TRUE(fetch(ForceRefresh::No, clock));
    EXPECT_EQ(fetches(), 1U);
    auto const stored_at = app->store_json("history_sync.json")[cached_at_key()];
    EXPECT_EQ(stored_at, 10'000'000'000);
    clock.advance_ms(86'399'999);
    ASSERT_TRUE(fetch(ForceRefresh::No, clock));
    EXPECT_EQ(fetches(), 1U);
    clock.advance_ms(1);
    ASSERT_TRUE(fetch(ForceRefresh::No, clock));
    EXPECT_EQ(fetches(), 2U);
    // Garbage counts as 0 (stale); a time in the future is fresh; a forced fetch ignores the cache.
    std::size_t expected = 2;
    for (auto const& garbage :
         {nlohmann::json(1.5), nlohmann::json("soon"), nlohmann::json(18446744073709551615ULL), nlohmann::json(-5)}) {
        app->seed_store("history_sync.json", {{cached_at_key(), garbage}});
        ASSERT_TRUE(fetch(ForceRefresh::No, clock));
        EXPECT_EQ(fetches(), ++expected) << garbage;
    }
    app->seed_store("history_sync.json", {{cached_at_key(), clock.now_ms() + 1'000'000}});
    ASSERT_TRUE(fetch(ForceRefresh::No, clock));
    EXPECT_EQ(fetches(), expected);
    ASSERT_TRUE(fetch(ForceRefresh::Yes, clock));
    EXPECT_EQ(fetches(), ++expected);
    // A fresh time without its keyring entry fetches again.
    must(credential_store::remove(app->app(), connection_string_descriptor(history_sync_scope(config()))));
    ASSERT_TRUE(fetch(ForceRefresh::No, clock));
    EXPECT_EQ(fetches(), ++expected);
    // A failed forced fetch leaves entry and time as they were.
    auto const before = app->store_json("history_sync.json")[cached_at_key()];
    vendor->queue_connection_reply("prj", "main", Reply::json(500, "{}"));
    clock.advance_ms(5);
    EXPECT_FALSE(fetch(ForceRefresh::Yes, clock));
    EXPECT_EQ(app->store_json("history_sync.json")[cached_at_key()], before);
    EXPECT_TRUE(fetch(ForceRefresh::No, clock));
    EXPECT_EQ(fetches(), expected + 1);
}

TEST_F(SyncRun, ALeftoverStringKeyGoesUnreadEvenOnACacheHit) {
    ManualClock clock(10'000'000'000);
    ASSERT_TRUE(fetch(ForceRefresh::No, clock));
    auto const leftover = "connection_string:" + history_sync_scope(config());
    app->seed_store("history_sync.json", {{leftover, "postgresql://old:secret@elsewhere/db"}});
    auto const hit = fetch(ForceRefresh::No, clock);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->expose(), remote->url());
    EXPECT_EQ(fetches(), 1U);
    EXPECT_FALSE(app->store_json("history_sync.json").contains(leftover));
    EXPECT_EQ(file_text(app->file("history_sync.json")).find("elsewhere"), std::string::npos);
}

TEST_F(SyncRun, A401LeadsToOneRefreshAndOneMoreRequest) {
    ManualClock clock;
    vendor->set_session({.access_token = "tok2", .refresh_token = "refresh", .session_id = std::nullopt});
    ASSERT_TRUE(fetch(ForceRefresh::No, clock));
    EXPECT_EQ(fetches(), 2U);
    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), 1U);
    // Project and branch ids travel as single percent-encoded path segments.
    auto odd = config();
    odd.project_id = "a/b?c";
    odd.branch_id = "#x";
    vendor->set_connection_string("a/b?c", "#x", remote->url());
    ASSERT_TRUE(app->run(get_connection_string(app->app(), odd, ForceRefresh::No, clock)));
    EXPECT_EQ(vendor->count("GET", support::VendorStandIn::connection_string_path("a%2Fb%3Fc", "%23x")), 1U);
}

boost::asio::awaitable<void> noted_run(AppHandle* app, HistorySyncConfig config, std::string name,
                                       std::function<void(std::string)> note) {
    auto done = co_await run_history_sync_once(*app, std::move(config));
    note(done ? name : name + " failed: " + done.error().message);
}

boost::asio::awaitable<void> noted_hold(AsyncMutex* lock, std::function<void(std::string)> note) {
    auto guard = co_await lock->lock();
    note("deletion");
}

TEST_F(SyncRun, RunsAndDeletionsTakeTheLockInArrivalOrder) {
    auto& lock = history_sync_lock(app->app());
    auto held = lock.try_lock();
    ASSERT_TRUE(held);
    std::vector<std::string> order;
    std::mutex order_mutex;
    std::function<void(std::string)> note = [&](std::string what) {
        std::lock_guard guard(order_mutex);
        order.push_back(std::move(what));
    };
    auto wait_for_waiters = [&](std::size_t count) {
        while (lock.waiter_count() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    auto first = app->spawn(noted_run(&app->app(), config(), "run 1", note));
    wait_for_waiters(1);
    auto deletion = app->spawn(noted_hold(&lock, note));
    wait_for_waiters(2);
    auto second = app->spawn(noted_run(&app->app(), config(), "run 2", note));
    wait_for_waiters(3);
    held->unlock();
    first.get();
    deletion.get();
    second.get();
    EXPECT_EQ(order, (std::vector<std::string>{"run 1", "deletion", "run 2"}));
}

TEST_F(SyncRun, AKeyringReadHeldOpenHoldsNoDeletionAndTheRemovalLeavesNoEntry) {
    conversation("other");
    conversation("doomed");
    must(run_now());
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    set_before_cached_string_read_for_testing([&entered, released] {
        entered.set_value();
        released.wait();
    });
    struct Undo {
        std::promise<void>* release;
        bool done = false;
        ~Undo() {
            if (!done) release->set_value();
            set_before_cached_string_read_for_testing(nullptr);
        }
    } undo{&release};
    auto run = app->spawn(run_history_sync_once(app->app(), config()));
    auto reading = entered.get_future();
    tavro::test::wait_bounded(reading, std::chrono::seconds(20));
    // The run waits on the keyring as it would behind an unlock prompt; the lock is free.
    auto clear = app->spawn(erasure::clear_conversation_history_command(app->app(), ana.id, "other"));
    EXPECT_TRUE(tavro::test::wait_bounded(clear, std::chrono::seconds(20)));
    auto deletion = app->spawn(erasure::delete_conversation_command(app->app(), ana.id, "doomed"));
    EXPECT_TRUE(tavro::test::wait_bounded(deletion, std::chrono::seconds(20)));
    undo.done = true;
    release.set_value();
    auto const done = tavro::test::wait_bounded(run, std::chrono::seconds(30));
    ASSERT_TRUE(done) << done.error().message;
    // It took the lock after the deletion, so it pushed the deletion's tombstone.
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations WHERE deleted_at IS NOT NULL"), 1);
    set_before_cached_string_read_for_testing(nullptr);
    while (erasure::memory_erases_in_flight() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(app->remove(ana.id, true));
    auto const gone = credential_store::read(app->app(), connection_string_descriptor(history_sync_scope(config())));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
}

// An access-token read held open as an unlock prompt would hold it, by the retry pass after a run
// and by a full erasure: both read their tokens before they take the lock, so Delete and Clear
// answer meanwhile, and both then send as the token they read.
TEST_F(SyncRun, AnAccessTokenReadHeldOpenByTheRetryPassOrAFullErasureHoldsNoDeletion) {
    conversation("other");
    conversation("doomed");
    conversation("doomed too");
    must(run_now());  // the string is cached: the next run reads no access token for it
    while (erasure::memory_erases_in_flight() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app->db([&](database::Db& db) -> Result<void> {
        TRY(erasure::queue_memory_sources(db, ana.id, {"gone"}, 1));
        TRY(db.execute("UPDATE pending_memory_source_erase SET next_attempt_at = 7"));
        return {};
    });
    // Only the first read after arming is held; the deletions' own background erases read freely.
    std::atomic<bool> armed{false};
    std::promise<void>* entered = nullptr;
    std::shared_future<void> released;
    std::mutex hook_mutex;
    auth::set_before_access_token_read_for_testing([&] {
        std::promise<void>* noted = nullptr;
        std::shared_future<void> wait;
        {
            std::lock_guard lock(hook_mutex);
            if (!armed.exchange(false)) return;
            noted = entered;
            wait = released;
        }
        noted->set_value();
        wait.wait();
    });
    struct Undo {
        ~Undo() { auth::set_before_access_token_read_for_testing(nullptr); }
    } undo;
    auto const held_while = [&](auto start, std::string const& deleted) {
        std::promise<void> in;
        std::promise<void> out;
        {
            std::lock_guard lock(hook_mutex);
            entered = &in;
            released = out.get_future().share();
            armed = true;
        }
        auto task = start();
        auto reading = in.get_future();
        tavro::test::wait_bounded(reading, std::chrono::seconds(20));
        auto clear = app->spawn(erasure::clear_conversation_history_command(app->app(), ana.id, "other"));
        EXPECT_TRUE(tavro::test::wait_bounded(clear, std::chrono::seconds(20)));
        auto deletion = app->spawn(erasure::delete_conversation_command(app->app(), ana.id, deleted));
        EXPECT_TRUE(tavro::test::wait_bounded(deletion, std::chrono::seconds(20)));
        out.set_value();
        return tavro::test::wait_bounded(task, std::chrono::seconds(30));
    };
    auto const run = held_while([&] { return app->spawn(run_history_sync_once(app->app(), config())); }, "doomed");
    ASSERT_TRUE(run) << run.error().message;
    auto const gone_uri = erasure::memory_source_uri("gone");
    auto const erases = vendor->memory_erases();
    EXPECT_TRUE(std::any_of(erases.begin(), erases.end(), [&](auto const& e) { return e.source_uri == gone_uri; }));
    EXPECT_EQ(app->count("SELECT count(*) FROM pending_memory_source_erase WHERE source_uri = '" + gone_uri + "'"), 0);

    auto gate = must(app->app().states().get<gate::ToolAuthorizationState>());
    auto const reports = held_while(
        [&] {
            return app->spawn(erasure::erase_all_conversation_data(
                app->app(), ana.id, *gate, erasure::FullErasureOptions{.api_base = vendor->origin()}));
        },
        "doomed too");
    auto const memory = std::find_if(reports.begin(), reports.end(),
                                     [](auto const& report) { return report.target == "cloud_memories"; });
    ASSERT_NE(memory, reports.end());
    EXPECT_EQ(memory->status, "ok") << memory->detail.value_or("");
    while (erasure::memory_erases_in_flight() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The retry pass's token refused (401): the refresh happens with the lock let go, so a deletion
// gets in while the refresh is on the wire; the erase then goes out again, as the refreshed token.
TEST_F(SyncRun, ARefusedTokenInTheRetryPassIsRefreshedWithTheLockLetGo) {
    conversation("doomed");
    must(run_now());
    app->db([&](database::Db& db) -> Result<void> {
        TRY(erasure::queue_memory_sources(db, ana.id, {"gone"}, 1));
        TRY(db.execute("UPDATE pending_memory_source_erase SET next_attempt_at = 7"));
        return {};
    });
    app->store(ana.id, ProfileCredentialKind::AccessToken, "stale");
    vendor->hold_refresh_replies();
    struct Release {
        support::VendorStandIn* vendor;
        ~Release() { vendor->release_refresh_replies(); }
    } release{vendor.get()};
    auto run = app->spawn(run_history_sync_once(app->app(), config()));
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (vendor->count("POST", "/auth/refresh") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(vendor->count("POST", "/auth/refresh"), 1U);
    auto deletion = app->spawn(erasure::delete_conversation_command(app->app(), ana.id, "doomed"));
    // Within the refresh's own time limit, which would let the lock go anyway.
    ASSERT_EQ(deletion.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the deletion waited for the refresh";
    EXPECT_TRUE(deletion.get());
    vendor->release_refresh_replies();
    auto const done = tavro::test::wait_bounded(run, std::chrono::seconds(30));
    ASSERT_TRUE(done) << done.error().message;
    auto const gone_uri = erasure::memory_source_uri("gone");
    std::vector<std::string> tokens;
    for (auto const& erase : vendor->memory_erases())
        if (erase.source_uri == gone_uri) tokens.push_back(erase.token);
    // A refreshed token (the deletion's own background erase may refresh once more after it).
    ASSERT_EQ(tokens.size(), 1U);
    EXPECT_TRUE(tokens.front().starts_with("vendor-access-")) << tokens.front();
    // The first went out as the stale token and was refused before it was recorded.
    std::size_t sent = 0;
    for (auto const& request : vendor->requests("DELETE", support::VendorStandIn::kMemoryErasePath))
        if (request.body.find(gone_uri) != std::string::npos) ++sent;
    EXPECT_EQ(sent, 2U);
    EXPECT_EQ(app->count("SELECT count(*) FROM pending_memory_source_erase WHERE source_uri = '" + gone_uri + "'"), 0);
    while (erasure::memory_erases_in_flight() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST_F(SyncRun, RemovingTheProfileDeletesItsCachedStringsOnly) {
    ManualClock clock;
    ASSERT_TRUE(fetch(ForceRefresh::No, clock));
    auto bo = app->add("user-bo", "org-b");
    app->store(bo.id, ProfileCredentialKind::AccessToken, "tok");
    auto other = config();
    other.profile_id = bo.id;
    ASSERT_TRUE(app->run(get_connection_string(app->app(), other, ForceRefresh::No, clock)));
    ASSERT_TRUE(delete_profile_connection_cache(app->app(), ana.id));
    auto const store = app->store_json("history_sync.json");
    EXPECT_FALSE(store.contains(cached_at_key()));
    EXPECT_TRUE(store.contains("connection_string_cached_at:" + history_sync_scope(other)));
    auto const gone = credential_store::read(app->app(), connection_string_descriptor(history_sync_scope(config())));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    auto const kept = credential_store::read(app->app(), connection_string_descriptor(history_sync_scope(other)));
    ASSERT_TRUE(kept && *kept);
    // The same through the removal's owner step.
    ASSERT_TRUE(app->run(profiles::run_owner_step(app->app(), profiles::OwnerStep::ConnectionCache, bo)));
    EXPECT_FALSE(
        app->store_json("history_sync.json").contains("connection_string_cached_at:" + history_sync_scope(other)));
}

TEST(RestrictStorePermissions, OnlyWarnsWhenThereIsNoFile) {
    tavro::test::AppServices services(tavro::test::kSmallRuntime);
    tavro::test::LogCapture logs;
    restrict_store_permissions(services.app);
    EXPECT_EQ(logs.lines_containing("[HistorySync] could not restrict").size(), 1U);
    std::filesystem::create_directories(services.paths.data_dir());
    std::ofstream(services.paths.data_dir() / "history_sync.json") << "{}";
    ::chmod((services.paths.data_dir() / "history_sync.json").c_str(), 0644);
    restrict_store_permissions(services.app);
    struct stat info{};
    ASSERT_EQ(::stat((services.paths.data_dir() / "history_sync.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

}  // namespace
}  // namespace tavro::sync::test
