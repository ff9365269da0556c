// Kill -9 in the middle of writing: a child (this test binary again) stores messages in a loop
// and reports each one only after its transaction committed; the parent kills it and checks that
// the file is intact and holds every reported message.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "database/sync_outbox.hpp"
#include "support/database_fixtures.hpp"

// POSIX leaves it to the program to declare environ. The parent walks it to hand its own variables
// on to the child.
extern char** environ;

namespace tavro::database {
namespace {

using test::must;

// Both the switch and the argument of the child test: unset, as in a normal run, the test skips
// itself; set, its value is the path of the file to write.
constexpr char kChildDatabaseVariable[] = "TAVRO_DATABASE_CRASH_CHILD_DB";
// The spawn actions put the pipe's write end on this number in the child. It has to stay clear of
// 0 to 2, of which 1 and 2 are redirected there.
constexpr int kReportFd = 3;
constexpr int kMessagesPerConversation = 400;  // below the cap, so nothing committed is pruned

TEST(DatabaseCrashChild, WritesMessagesUntilKilled) {
    char const* path = std::getenv(kChildDatabaseVariable);
    if (path == nullptr) GTEST_SKIP() << "runs only as the child of DatabaseCrash";
    DbOpenOptions options;
    options.path = path;
    auto pool = must(DbPool::open(options));
    std::string const body(1500, 'w');
    for (int i = 0;; ++i) {
        // With 400 per conversation, messages 0 to 399 go to "c-0" and message 400 starts "c-1".
        // The modulo test below is true at just those first messages, so the conversation row is
        // stored before a message refers to it.
        std::string const conversation = "c-" + std::to_string(i / kMessagesPerConversation);
        if (i % kMessagesPerConversation == 0) {
            must(pool->with_connection([&](Db& db) {
                return db.execute(
                    "INSERT INTO conversations (id, profile_id, title, created_at) VALUES (?1, 'p', 't', 1)",
                    conversation);
            }));
        }
        PersistedMessage message;
        message.id = "m-" + std::to_string(i);
        message.conversation_id = conversation;
        message.role = i % 2 == 0 ? "user" : "assistant";
        message.content = body + std::to_string(i);
        message.timestamp = i;
        // A kill between this save and the write below leaves a message that is stored but not
        // reported, which the parent accepts. The reverse order could report a message that was
        // never stored.
        must(pool->with_connection([&](Db& db) { return save_message_record(db, message); }));
        std::string const line = message.id + "\n";
        // Blocks while the pipe is full, so the child cannot run far ahead of the parent.
        if (::write(kReportFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    }
}

class DatabaseCrash : public test::DatabaseTest {};

TEST_F(DatabaseCrash, EveryCommittedMessageSurvivesAKill) {
    std::filesystem::create_directories(db_path().parent_path());
    int report[2];
    // O_CLOEXEC closes both original ends in the child. The copy made by dup2 does not inherit the
    // flag and stays open across the exec.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string const filter = "--gtest_filter=DatabaseCrashChild.WritesMessagesUntilKilled";
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    environment.push_back(std::string(kChildDatabaseVariable) + "=" + db_path().string());
    // Pointers are taken only once the list of strings is complete: a push_back could move the
    // strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t child = 0;
    int const spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(report[1]);
    // The parent's own write end is closed by now. While it stayed open, the read below would
    // never reach end of file after the child's death.
    ASSERT_EQ(spawned, 0);

    // Let it get well into a second conversation, then kill it wherever it is.
    std::set<std::string> committed;
    // Carries a line cut by a read: "m-59" at the end of one read and "9\n" at the start of the
    // next give "m-599".
    std::string pending;
    bool killed = false;
    char buffer[4096];
    // Reading goes on after the kill until end of file, so ids already in the pipe count as
    // reported too.
    while (true) {
        ssize_t const got = ::read(report[0], buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            committed.insert(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        // 600 ids are all 400 of "c-0" and 200 of "c-1". The flag keeps the signal to a single one
        // while the rest is drained.
        if (!killed && committed.size() >= 600) {
            ::kill(child, SIGKILL);
            killed = true;
        }
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(killed) << "the child ended on its own after " << committed.size() << " messages";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Opened only after waitpid has collected the child, so the writer is gone.
    auto db = open();
    EXPECT_EQ(must(db.query_one<std::string>("PRAGMA integrity_check")), "ok");
    EXPECT_TRUE(must(db.query_all<std::string>("PRAGMA foreign_key_check")).empty());
    auto const stored = must(db.query_all<std::string>("SELECT id FROM messages"));
    std::set<std::string> const present(stored.begin(), stored.end());
    // Checked one way only: extra stored messages are fine, a reported id that is absent is not.
    std::size_t missing = 0;
    for (auto const& id : committed)
        missing += present.count(id) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "of " << committed.size() << " committed messages";
    // Each stored message came with its event and outbox entry, never without.
    EXPECT_EQ(test::count_rows(db,
                               "SELECT COUNT(*) FROM messages m WHERE NOT EXISTS (SELECT 1 FROM message_events e "
                               "WHERE e.message_id = m.id) OR NOT EXISTS (SELECT 1 FROM sync_outbox o "
                               "WHERE o.table_name = 'messages' AND o.row_id = m.id)"),
              0);
}

}  // namespace
}  // namespace tavro::database
