// A remote that goes silent (a relay holding the bytes, a stopped server process, a connect that is
// never answered) ends the run within the client's limits, frees the history-sync lock for the
// deletions waiting behind it and loses nothing queued; a slow but moving pull is not cut; a hung
// memory service ends the retry pass at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "erasure/conversation_deletion.hpp"
#include "erasure/memory_source_erase.hpp"
#include "support/bounded_wait.hpp"
#include "support/tcp_relay.hpp"
#include "sync/sync_test_support.hpp"

namespace tavro::sync::test {
namespace {

using ::tavro::test::wait_bounded;

constexpr RemoteDeadlines kShort{.connect_ms = 1'000, .read_ms = 1'000, .statement_ms = 30'000};

// Polls an observable state (never a fixed wait); fails the test after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class RemoteDeadlinesTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        if (HasFatalFailure()) return;
        set_remote_deadlines_for_testing(kShort);
        relay = support::TcpRelay::start(remote->port());
        // Plain text through the relay, so it can stall on a statement's SQL.
        vendor->set_connection_string("prj", "main", remote->url("disable", "127.0.0.1", relay->port()));
    }
    void TearDown() override {
        if (relay) relay->resume();
        // A deletion's own background erase goes on after its command answered.
        EXPECT_TRUE(eventually([] { return erasure::memory_erases_in_flight() == 0; }));
        SyncTest::TearDown();
        relay.reset();
        set_remote_deadlines_for_testing(std::nullopt);
        erasure::set_memory_erase_limits_for_testing(std::nullopt);
    }

    std::future<Result<HistorySyncSummary>> spawn_run() {
        return app->spawn(run_history_sync_once(app->app(), config()));
    }
    // A Clear and a Delete of conversations with nothing queued, issued while a run holds on.
    void expect_deletions_answer_after(std::future<Result<HistorySyncSummary>>& run, std::string const& expected,
                                       std::string const& doomed) {
        auto clear = app->spawn(erasure::clear_conversation_history_command(app->app(), ana.id, "other"));
        auto deletion = app->spawn(erasure::delete_conversation_command(app->app(), ana.id, doomed));
        auto const done = wait_bounded(run, std::chrono::seconds(30));
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().message.find(expected), std::string::npos) << done.error().message;
        EXPECT_TRUE(wait_bounded(clear, std::chrono::seconds(15)));
        EXPECT_TRUE(wait_bounded(deletion, std::chrono::seconds(15)));
        EXPECT_EQ(app->count(fmt::format("SELECT count(*) FROM conversations WHERE id = '{}'", doomed)), 0);
    }
    void settle_others() {
        conversation("other");
        for (int i = 1; i <= 3; ++i)
            conversation(fmt::format("doomed{}", i));
        must(run_now());
        ASSERT_TRUE(queued().empty());
    }

    std::unique_ptr<support::TcpRelay> relay;
};

TEST_F(RemoteDeadlinesTest, AStallAtEachStepEndsTheRunFreesTheLockAndKeepsTheQueue) {
    settle_others();
    struct Case {
        std::string step;
        std::string marker;
        bool pushed_before;  // the stall comes after the push
    };
    Case const cases[] = {
        {"schema", "CREATE SCHEMA IF NOT EXISTS tavro_desktop", false},
        {"push", "INSERT INTO tavro_desktop.", false},
        {"pull", "ORDER BY t.row_version, t.id LIMIT", true},
    };
    int n = 0;
    for (auto const& c : cases) {
        auto const id = fmt::format("c{}", ++n);
        conversation(id);
        message("m" + id, id, n);
        relay->stall_on(c.marker);
        auto run = spawn_run();
        ASSERT_TRUE(eventually([&] { return relay->stalled(); })) << c.step;
        expect_deletions_answer_after(run, "the remote history database sent nothing for 1 s",
                                      fmt::format("doomed{}", n));
        if (HasFatalFailure()) return;
        auto const waiting = queued();
        bool const still_queued = std::find(waiting.begin(), waiting.end(), "messages:m" + id) != waiting.end();
        EXPECT_EQ(still_queued, !c.pushed_before) << c.step;
        relay->resume();
        auto const next = run_now();
        ASSERT_TRUE(next) << c.step << ": " << next.error().message;
        EXPECT_TRUE(queued().empty()) << c.step;
        EXPECT_EQ(remote->count(fmt::format("SELECT count(*) FROM tavro_desktop.messages WHERE id = 'm{}'", id)), 1)
            << c.step;
    }
}

TEST_F(RemoteDeadlinesTest, AStoppedServerProcessEndsTheRunAndTheNextRunPushes) {
    settle_others();
    conversation("c");
    message("m", "c", 1);
    relay->stall_on("INSERT INTO tavro_desktop.");
    auto run = spawn_run();
    ASSERT_TRUE(eventually([&] { return relay->stalled(); }));
    // The role's server processes: the run's, and maybe an earlier run's on its way out.
    auto const backends =
        remote->query(fmt::format("SELECT pid FROM pg_stat_activity WHERE usename = '{}' AND datname = '{}'",
                                  remote->role(), remote->name()),
                      support::TestDatabase::As::Superuser);
    ASSERT_FALSE(backends.empty());
    struct Stopped {
        std::vector<pid_t> pids;
        void resume() {
            for (auto const pid : pids)
                ::kill(pid, SIGCONT);
            pids.clear();
        }
        ~Stopped() { resume(); }
    } stopped;
    for (auto const& row : backends) {
        pid_t const pid = std::stoi(*row[0]);
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        stopped.pids.push_back(pid);
    }
    // The kernel still takes the bytes and answers keepalives; the process says nothing.
    relay->resume();
    expect_deletions_answer_after(run, "the remote history database sent nothing for 1 s", "doomed1");
    auto const waiting = queued();
    for (std::string const entry : {"conversations:c", "messages:m"})
        EXPECT_NE(std::find(waiting.begin(), waiting.end(), entry), waiting.end()) << entry;
    stopped.resume();
    auto const next = run_now();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages WHERE id = 'm'"), 1);
}

TEST_F(RemoteDeadlinesTest, AThrottledButMovingPullIsNotCut) {
    conversation("big");
    std::string const content(4'000, 'x');
    for (int i = 0; i < 300; ++i)
        message(fmt::format("m{:03}", i), "big", i, content);
    must(run_now());
    // The launch's first run pulls everything again: about 1.2 MB at 400 KB/s, a second-long
    // silence never.
    app->restart();
    relay->throttle(8 * 1024, std::chrono::milliseconds(20));
    auto const pulled = run_now();
    ASSERT_TRUE(pulled) << pulled.error().message;
    EXPECT_EQ(pulled->pulled, 301U);
}

int listening_socket_that_never_answers(std::uint16_t& port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

TEST(RemoteConnectDeadline, HoldsWhateverConnectTimeoutTheStringCarries) {
    set_remote_deadlines_for_testing(kShort);
    std::uint16_t port = 0;
    int const silent = listening_socket_that_never_answers(port);
    for (std::string const timeout : {"0", "-5", "abc", "600"}) {
        for (std::string const mode : {"disable", "verify-full"}) {
            auto const text = fmt::format("postgresql://sync:hunter2@127.0.0.1:{}/hist?sslmode={}&connect_timeout={}",
                                          port, mode, timeout);
            auto pending = std::async(std::launch::async, [text] { return connect_client(text); });
            auto const made = wait_bounded(pending, std::chrono::seconds(20));
            ASSERT_FALSE(made) << timeout;
            EXPECT_EQ(
                made.error().message,
                fmt::format("could not connect to the remote history database within 1 s [host=127.0.0.1:{}]", port))
                << timeout << " " << mode;
            EXPECT_EQ(made.error().kind, ErrorKind::Timeout);
        }
    }
    ::close(silent);
    set_remote_deadlines_for_testing(std::nullopt);
}

TEST_F(RemoteDeadlinesTest, AHungMemoryServiceEndsTheRetryPassAtItsFirstRequest) {
    erasure::set_memory_erase_limits_for_testing(
        erasure::MemoryEraseLimits{.connect_ms = 1'000, .total_ms = 1'000, .pass_ms = 60'000});
    settle_others();
    app->db([&](database::Db& db) -> Result<void> {
        std::vector<std::string> ids;
        for (int i = 0; i < 200; ++i)
            ids.push_back(fmt::format("gone{:03}", i));
        TRY(erasure::queue_memory_sources(db, ana.id, ids, 1));
        TRY(db.execute("UPDATE pending_memory_source_erase SET next_attempt_at = 7"));
        return {};
    });
    vendor->script("DELETE", std::string(support::VendorStandIn::kMemoryErasePath), support::Reply::hold());
    auto const path = std::string(support::VendorStandIn::kMemoryErasePath);
    auto run = spawn_run();
    ASSERT_TRUE(eventually([&] { return !vendor->requests("DELETE", path).empty(); }));
    auto deletion = app->spawn(erasure::delete_conversation_command(app->app(), ana.id, "doomed1"));
    auto const done = wait_bounded(run, std::chrono::seconds(30));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(wait_bounded(deletion, std::chrono::seconds(15)));
    // One request went out and failed; the 199 others were not sent and keep their schedule.
    EXPECT_EQ(app->count("SELECT count(*) FROM pending_memory_source_erase WHERE source_uri LIKE '%/gone%' AND "
                         "attempts = 1 AND next_attempt_at > 7"),
              1);
    EXPECT_EQ(app->count("SELECT count(*) FROM pending_memory_source_erase WHERE source_uri LIKE '%/gone%' AND "
                         "attempts = 0 AND next_attempt_at = 7"),
              199);
}

TEST_F(RemoteDeadlinesTest, ASpentPassBudgetSendsNothingMore) {
    erasure::set_memory_erase_limits_for_testing(
        erasure::MemoryEraseLimits{.connect_ms = 1'000, .total_ms = 1'000, .pass_ms = 0});
    app->db([&](database::Db& db) -> Result<void> {
        TRY(erasure::queue_memory_sources(db, ana.id, {"a", "b", "c"}, 1));
        TRY(db.execute("UPDATE pending_memory_source_erase SET next_attempt_at = 7"));
        return {};
    });
    app->run(erasure::retry_pending_memory_erases(app->app(), vendor->origin()));
    EXPECT_TRUE(vendor->memory_erases().empty());
    EXPECT_EQ(app->count("SELECT count(*) FROM pending_memory_source_erase WHERE attempts = 0 AND "
                         "next_attempt_at = 7"),
              3);
}

}  // namespace
}  // namespace tavro::sync::test
