// The worktree sweep on real repositories with a bare remote: candidate names, exclusions, the
// protected roots, ownership by exact folder, the decision and removal rules with their texts, a
// dry run, failing git and deletions, a build folder that is a link, the request reader, and the
// command itself over a real "chat.db" through the headless call path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/spawn_env.hpp"
#include "runs/agent_worktree.hpp"
#include "runs/run_engine_fixture.hpp"
#include "runs/worktree_housekeeping.hpp"
#include "support/git_repository.hpp"
#include "support/log_capture.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::tavro::test::GitRepository;
using testing::ElementsAre;

// Times in these tests are milliseconds, so ages and thresholds can be written as multiples of
// these two constants.
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sets the time of this one path and nothing below it. It uses the file clock because that is the
// type last_write_time takes. Creating or deleting an entry in a folder renews the folder's time,
// so a test must call this after its last write there.
void age(fs::path const& path, std::int64_t ms_ago) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::milliseconds(ms_ago));
}

// Creates the parent folders first, and the temporary stream closes the file at the end of the
// statement, so its size and time are settled when the function returns.
void write(fs::path const& file, std::string const& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

// The defaults are 48 idle hours, 6 busy hours and 7 days for both kinds of worktree. Unless a
// test asks for a dry run, the request really deletes.
HousekeepingRequest request(bool dry_run = false) {
    return HousekeepingRequest{.dry_run = dry_run,
                               .rules = {.build_folder_idle_hours = 48,
                                         .build_folder_busy_hours = 6,
                                         .archived_worktree_days = 7,
                                         .orphan_worktree_days = 7,
                                         .excluded_repositories = {}},
                               .protected_roots = {}};
}

// Every test works on a real repository with a bare remote, since the rules on unpushed commits
// need one. The instant in `now` is passed both into the thread rows and to the sweep, so idle
// times come out as exact numbers.
class Housekeeping : public testing::Test {
protected:
    void SetUp() override {
        reset_embedded_path_for_testing();
        repo.write("README.md", "committed\n");
        repo.commit("first");
        repo.add_bare_remote(home.root() / "remote.git");
    }
    void TearDown() override {
        // The embedded PATH and the two variables below belong to the process, not to the fixture.
        // Clearing them here also covers a test that an assertion ended early.
        reset_embedded_path_for_testing();
        ::unsetenv("FAKE_GIT_MODE");
        ::unsetenv("TAVRO_TEST_FAULTS");
    }

    // An agent worktree named from the conversation, clean and with nothing unpushed, aged.
    std::string agent(std::string const& hex8, std::int64_t ms_old = 30 * kDay + kHour) {
        // The first eight characters of the conversation id give the folder agent-HEX8 and the
        // branch feature/agent-HEX8, so a test picks both names through its argument.
        auto made = provision_agent_worktree(repo.path().string(), std::nullopt, hex8 + "-0000-4000-8000-000000000000");
        if (!made) throw std::runtime_error(made.error().display());
        // The default age has an hour on top of 30 days because `now` was taken before this call.
        // An age of exactly 30 days would come out slightly short when measured from `now` and be
        // reported as 29d.
        age(made->root_path, ms_old);
        return made->root_path.string();
    }
    // A git in front of the real one; FAKE_GIT_MODE picks what it does instead.
    void use_fake_git() {
        // The real git is resolved before the fake one is stored and is called by its full path,
        // so the script cannot end up calling itself.
        auto const real = find_program_on_path("git", ::getenv("PATH"));
        ASSERT_TRUE(real);
        auto const folder = home.root() / "fake-git";
        fs::create_directories(folder);
        // The case word is the mode, a colon and all arguments, so one script serves all modes.
        // With no mode set the word begins with the colon, no pattern matches, and the call goes
        // on to the real git.
        std::ofstream(folder / "git") << "#!/bin/sh\n"
                                         "case \"$FAKE_GIT_MODE:$*\" in\n"
                                         "  revlist-fails:*rev-list*) exit 1;;\n"
                                         "  revlist-junk:*rev-list*) echo 'twelve'; exit 0;;\n"
                                         "  revlist-plus:*rev-list*) echo '+0'; exit 0;;\n"
                                         "  status-fails:*status*) echo 'fatal: broken' >&2; exit 128;;\n"
                                         "  remove-refuses:*'worktree remove'*) echo 'fatal: refused' >&2; exit 1;;\n"
                                         "esac\n"
                                         "exec "
                                      << real->string() << " \"$@\"\n";
        fs::permissions(folder / "git", fs::perms::owner_all);
        ASSERT_TRUE(store_embedded_path(folder.string()));
    }
    ThreadRow row(std::string cwd, std::int64_t last_activity, bool archived) {
        return ThreadRow{
            .cwd = std::move(cwd), .project_root = std::nullopt, .last_activity = last_activity, .archived = archived};
    }
    // A thread that names the repository and owns none of its worktrees.
    ThreadRow anchor() { return row((repo.path() / ".worktrees" / "agent-ffffffff" / "sub").string(), now, true); }
    // One line for each decision, such as "agent-0000000a remove_worktree applied: no thread owns
    // it, 0d old, clean", so a single comparison checks order, action, outcome and reason.
    static std::vector<std::string> described(HousekeepingReport const& report) {
        std::vector<std::string> lines;
        for (auto const& decision : report.decisions) {
            lines.push_back(fs::path(decision.path).filename().string() + " " + std::string(text_of(decision.action)) +
                            " " + (decision.applied ? "applied" : "not-applied") + ": " + decision.reason);
        }
        return lines;
    }

    ::tavro::test::TempAppData home;
    GitRepository repo = GitRepository::init(home.root() / "r");
    // Taken once when the fixture is built, before a test creates its worktrees.
    std::int64_t const now = now_ms();
};

TEST_F(Housekeeping, NoThreadsGiveAnEmptyReport) {
    // The fixture's repository exists on disk, yet the report lists none: repositories are found
    // through the thread rows.
    auto const report = run_housekeeping_at({}, request(), now);
    // Comparing dumps of ordered JSON also fixes the order of the keys, which a comparison of
    // plain JSON objects would not.
    EXPECT_EQ(to_ordered_json(report).dump(), nlohmann::ordered_json({{"ranAt", now},
                                                                      {"dryRun", false},
                                                                      {"repositories", json::array()},
                                                                      {"decisions", json::array()},
                                                                      {"freedBytes", 0}})
                                                  .dump());
}

TEST_F(Housekeeping, OnlyCandidateNamesAreDecided) {
    auto const worktrees = repo.path() / ".worktrees";
    auto const taken = agent("1a2b3c4d");
    // The first three names fall short of eight hex digits: one has only seven, one has letters
    // beyond f, and one ends in g. The last has eight in upper case followed by a suffix, which is
    // allowed.
    for (auto const* name : {"agent-1a2b3c4", "agent-xyz12345", "agent-1a2b3c4g", "agent-1A2B3C4D-old"})
        fs::create_directories(worktrees / name);
    // A conversation with a title gets a folder that is no candidate name, so the sweep passes it
    // over even at 90 days.
    auto named = provision_agent_worktree(repo.path().string(), "Refactor parser", "ffffffff-1");
    ASSERT_TRUE(named);
    age(named->root_path, 90 * kDay);
    // The name fits, but the entry is a file, and only folders are decided.
    write(worktrees / "agent-abcdef12", "a file, not a folder");

    auto const report = run_housekeeping_at({row(taken, now, false)}, request(true), now);
    std::vector<std::string> paths;
    for (auto const& decision : report.decisions)
        paths.push_back(fs::path(decision.path).filename().string());
    // The order is by bytes, in which upper case comes before lower case, so 1A2B3C4D-old precedes
    // 1a2b3c4d.
    EXPECT_THAT(paths, ElementsAre("agent-1A2B3C4D-old", "agent-1a2b3c4d"));
    EXPECT_THAT(report.repositories, ElementsAre(repo.path().string()));
    // The eighth place after "agent-" must be a hex digit, so a space or a dash there fails just
    // as a missing character does.
    for (auto const* name : {"ab", "agent-", "agent-1a2b3c4", "agent-1a2b3c4 ", "xgent-1a2b3c4d", "agent-1a2b3c4-"})
        EXPECT_FALSE(is_candidate_name(name)) << name;
    for (auto const* name : {"agent-1a2b3c4d", "agent-ABCDEF01", "agent-abcdef01-old"})
        EXPECT_TRUE(is_candidate_name(name)) << name;
    // A byte outside ASCII directly after eight good digits must also be turned down.
    EXPECT_FALSE(is_candidate_name("agent-00000000\xff"));
}

TEST_F(Housekeeping, ExcludedAndWorktreelessRepositoriesAreListedWithoutDecisions) {
    auto const taken = agent("1a2b3c4d");
    auto const other = home.root() / "other";
    fs::create_directories(other);
    auto excluded = request();
    // The entry has blanks around it and a trailing slash, and it still has to match: both sides
    // are compared in their normalised form.
    excluded.rules.excluded_repositories = {"  " + repo.path().string() + "/ "};
    ::tavro::test::LogCapture logs(log::Level::Info);
    // The second row names a folder that exists but has no .worktrees inside. It is listed without
    // decisions and without a log line, while the excluded repository is logged. The slash at the
    // end of its project root does not appear in the report.
    auto const report =
        run_housekeeping_at({row(taken, now, true), ThreadRow{.cwd = (other / ".worktrees" / "agent-00000000").string(),
                                                              .project_root = other.string() + "/",
                                                              .last_activity = 0,
                                                              .archived = true}},
                            excluded, now);
    EXPECT_THAT(report.repositories, ElementsAre(other.string(), repo.path().string()));
    EXPECT_TRUE(report.decisions.empty());
    EXPECT_THAT(logs.lines_containing("[Housekeeping]"),
                ElementsAre("INFO [Housekeeping] skipped " + repo.path().string() + ": repository excluded"));
    EXPECT_TRUE(fs::exists(taken));
}

TEST_F(Housekeeping, DecisionsOverRealWorktrees) {
    // No mode is set yet, so the first sweep below uses the real git through the script; the modes
    // come into play in the loop at the end.
    use_fake_git();
    auto const protected_inside = agent("00000001");
    auto const prefix_only = agent("00000002");
    auto const sub_folder_owner = agent("00000003");
    auto const mixed_rows = agent("00000004");
    auto const archived_young = agent("00000005");
    auto const unpushed = agent("00000006");
    auto const future = agent("00000007");
    auto const untracked = agent("00000008");
    write(fs::path(untracked) / "scratch.txt", "mine");
    // Writing scratch.txt renewed the folder's time, so the age has to be set again.
    age(untracked, 30 * kDay + kHour);
    // A commit of the agent's own that no remote has.
    write(fs::path(unpushed) / "work.txt", "work");
    ::tavro::test::fixture_git(unpushed, {"add", "-A"});
    ::tavro::test::fixture_git(unpushed, {"commit", "--quiet", "-m", "agent work"});
    age(unpushed, 30 * kDay + kHour);

    // A dry run leaves all eight worktrees in place, so the same set can be judged again under
    // each failure of git.
    auto asked = request(true);
    // A root inside a worktree protects it. The second entry merely begins with the same text as
    // agent-00000002 and must not protect it, so whole path components count. "/" and the blanks
    // normalise to nothing and are ignored; otherwise "/" would protect every worktree.
    asked.protected_roots = {protected_inside + "/src", prefix_only + "-2", "/", "  "};
    // A thread in /src of a worktree does not own it, since ownership needs the exact folder,
    // though a trailing slash does no harm. Where an archived and a live row share agent-00000004,
    // the live one decides, giving idle 50h and not 100 days. Activity 10 days ahead counts as
    // idle 0h and does not become negative.
    std::vector<ThreadRow> rows = {
        row(sub_folder_owner + "/src", now, false),     row(mixed_rows, now - 100 * kDay, true),
        row(mixed_rows + "/", now - 50 * kHour, false), row(archived_young, now - 2 * kDay, true),
        row(unpushed, now - 30 * kDay, true),           row(future, now + 10 * kDay, false),
        row(untracked, now - 30 * kDay, true),
    };
    auto const report = run_housekeeping_at(rows, asked, now);
    EXPECT_THAT(described(report),
                ElementsAre("agent-00000001 kept not-applied: a session is running in it",
                            "agent-00000002 remove_worktree not-applied: no thread owns it, 30d old, clean",
                            "agent-00000003 remove_worktree not-applied: no thread owns it, 30d old, clean",
                            "agent-00000004 kept not-applied: live thread, idle 50h, no build folders",
                            "agent-00000005 kept not-applied: archived thread, 2d old, under the 7d threshold",
                            "agent-00000006 kept not-applied: archived thread, 30d old, but it has commits that exist "
                            "nowhere else",
                            "agent-00000007 kept not-applied: live thread, idle 0h, no build folders",
                            "agent-00000008 kept not-applied: archived thread, 30d old, but the worktree has "
                            "uncommitted changes"));

    // Git failing or answering nonsense counts as unpushed; "+0" is a count; a failed inspection
    // counts as changes.
    rows[3] = row(archived_young, now - 30 * kDay, true);
    struct Case {
        char const* mode;
        char const* reason;
    };
    // agent-00000005 now has an age of 30 days and passes the 7-day threshold, so the answers of
    // git alone decide its reason. It is decision 4 because decisions are sorted by folder name.
    for (auto const& [mode, reason] :
         {Case{"revlist-fails", "archived thread, 30d old, but it has commits that exist nowhere else"},
          Case{"revlist-junk", "archived thread, 30d old, but it has commits that exist nowhere else"},
          Case{"revlist-plus", "archived thread, 30d old, clean"},
          Case{"status-fails", "archived thread, 30d old, but the worktree has uncommitted changes"}}) {
        ::setenv("FAKE_GIT_MODE", mode, 1);
        auto const again = run_housekeeping_at(rows, asked, now);
        ASSERT_EQ(again.decisions.size(), 8u);
        EXPECT_EQ(again.decisions[4].reason, reason) << mode;
    }
}

TEST_F(Housekeeping, ThresholdZeroAndBuildFolderRules) {
    auto const fresh = agent("0000000a", 0);
    auto zero = request();
    // With a threshold of 0 days a worktree made a moment ago already qualifies, as 0 is not under
    // 0. The anchor row makes the repository known without owning the worktree.
    zero.rules.orphan_worktree_days = 0;
    auto const removed = run_housekeeping_at({anchor()}, zero, now);
    ASSERT_EQ(removed.decisions.size(), 1u);
    EXPECT_EQ(described(removed)[0], "agent-0000000a remove_worktree applied: no thread owns it, 0d old, clean");
    EXPECT_FALSE(fs::exists(fresh));

    auto const live = agent("0000000b");
    // The two files hold 1000 and 24 bytes, which is the 1024 expected further down. The folders
    // are aged after the files are written, since writing renews their times.
    write(fs::path(live) / "target" / "debug" / "app", std::string(1000, 'x'));
    write(fs::path(live) / "node_modules" / "pkg" / "index.js", std::string(24, 'y'));
    age(fs::path(live) / "target", 10 * kHour);
    age(fs::path(live) / "node_modules", 2 * kHour);
    struct Case {
        std::int64_t idle_ms;
        std::string reason;
    };
    // node_modules changed 2h ago: busy under 6h.
    for (auto const& [idle_ms, reason] :
         {Case{47 * kHour, "live thread, idle 47h, under the 48h build-folder threshold"},
          Case{49 * kHour, "live thread, idle 49h, but a build folder changed within 6h"}}) {
        // At 47h the idle threshold of 48h already ends the matter. At 49h it is passed, but
        // node_modules changed 2h ago, less than 6h, and that one busy folder also keeps target,
        // which is 10h old.
        auto const report = run_housekeeping_at({row(live, now - idle_ms, false)}, request(), now);
        ASSERT_EQ(report.decisions.size(), 1u);
        EXPECT_EQ(report.decisions[0].reason, reason);
        EXPECT_EQ(report.decisions[0].freed_bytes, 0u);
    }
    // Now both folders are past the 6 busy hours, at 10h and 7h, and pruning becomes possible.
    age(fs::path(live) / "node_modules", 7 * kHour);
    auto const preview = run_housekeeping_at({row(live, now - 49 * kHour, false)}, request(true), now);
    ASSERT_EQ(preview.decisions.size(), 1u);
    EXPECT_EQ(described(preview)[0],
              "agent-0000000b prune_build_folders not-applied: live thread idle 49h; build folders untouched for 6h "
              "or more");
    // The decision says what would be freed, while the report's total counts only what was really
    // deleted and so stays 0 in a preview.
    EXPECT_EQ(preview.decisions[0].freed_bytes, 1024u);
    EXPECT_EQ(preview.freed_bytes, 0u);
    EXPECT_TRUE(fs::exists(fs::path(live) / "target" / "debug" / "app"));

    auto const pruned = run_housekeeping_at({row(live, now - 49 * kHour, false)}, request(), now);
    EXPECT_TRUE(pruned.decisions[0].applied);
    EXPECT_EQ(pruned.freed_bytes, 1024u);
    EXPECT_FALSE(fs::exists(fs::path(live) / "target"));
    EXPECT_FALSE(fs::exists(fs::path(live) / "node_modules"));
    // Pruning takes the build folders and leaves the rest of the live worktree.
    EXPECT_TRUE(fs::exists(fs::path(live) / "README.md"));
}

TEST_F(Housekeeping, ADryRunChangesNothingAndOnlyItsLinesSayPreview) {
    auto const old = agent("0000000c");
    // Measured before the sweep, because afterwards the folder is gone and there is nothing left
    // to compare the reported bytes with.
    auto const bytes = folder_size(old);
    EXPECT_GT(bytes, 0u);
    ::tavro::test::LogCapture logs(log::Level::Info);
    auto const report = run_housekeeping_at({row(old, now - 30 * kDay, true)}, request(true), now);
    ASSERT_EQ(report.decisions.size(), 1u);
    EXPECT_EQ(report.decisions[0].action, HousekeepingAction::RemoveWorktree);
    EXPECT_EQ(report.decisions[0].freed_bytes, bytes);
    EXPECT_EQ(report.freed_bytes, 0u);
    EXPECT_TRUE(fs::exists(old));
    // The same worktree with activity at `now` is kept. Its log line has no [preview] mark,
    // because keeping it is what a real run would do as well.
    auto const kept = run_housekeeping_at({row(old, now, true)}, request(true), now);
    EXPECT_THAT(logs.lines_containing("[Housekeeping]"),
                ElementsAre("INFO [Housekeeping] removed " + old + " (" + repo.path().string() +
                                "): archived thread, 30d old, clean [preview]",
                            "INFO [Housekeeping] kept " + old + " (" + repo.path().string() +
                                "): archived thread, 0d old, under the 7d threshold"));

    // The preview left everything in place, so the real run reaches the same decision and frees
    // the bytes that were announced.
    auto const real = run_housekeeping_at({row(old, now - 30 * kDay, true)}, request(), now);
    EXPECT_TRUE(real.decisions[0].applied);
    EXPECT_EQ(real.freed_bytes, bytes);
    EXPECT_FALSE(fs::exists(old));
    // This sweep removes the worktree but not its branch, unlike the start-up sweep tested further
    // down.
    EXPECT_TRUE(repo.has_branch("feature/agent-0000000c"));
}

TEST_F(Housekeeping, FailedDeletionsAndRefusedRemovalsAreNotedAndNotCounted) {
    auto const live = agent("0000000d");
    // 10 and 5 bytes give the 15 expected below. Both folders are 30h old, so the busy rule does
    // not interfere.
    write(fs::path(live) / "target" / "a", std::string(10, 'a'));
    write(fs::path(live) / "node_modules" / "b", std::string(5, 'b'));
    age(fs::path(live) / "target", 30 * kHour);
    age(fs::path(live) / "node_modules", 30 * kHour);
    ::setenv("TAVRO_TEST_FAULTS", "worktree_housekeeping.delete.target=fail", 1);
    // The fault set above hits only the deletion of target. The sweep carries on and still deletes
    // node_modules.
    auto const pruned = run_housekeeping_at({row(live, now - 50 * kHour, false)}, request(), now);
    ASSERT_EQ(pruned.decisions.size(), 1u);
    auto const& prune = pruned.decisions[0];
    EXPECT_EQ(prune.action, HousekeepingAction::PruneBuildFolders);
    EXPECT_EQ(prune.reason, "live thread idle 50h; build folders untouched for 6h or more; could not delete " + live +
                                "/target: " + std::make_error_code(std::errc::device_or_resource_busy).message());
    // One failed folder is enough for the whole decision to count as not applied. It keeps its
    // figure of 15 bytes, and the report's total takes nothing from it.
    EXPECT_FALSE(prune.applied);
    EXPECT_EQ(prune.freed_bytes, 15u);
    EXPECT_EQ(pruned.freed_bytes, 0u);
    EXPECT_TRUE(fs::exists(fs::path(live) / "target"));
    EXPECT_FALSE(fs::exists(fs::path(live) / "node_modules"));
    ::unsetenv("TAVRO_TEST_FAULTS");

    auto const clean = agent("0000001d");
    use_fake_git();
    ::setenv("FAKE_GIT_MODE", "remove-refuses", 1);
    auto const refused = run_housekeeping_at({row(clean, now - 30 * kDay, true)}, request(), now);
    // The first worktree still exists and is decided too. 0000000d sorts before 0000001d, so the
    // refused removal is at index 1.
    ASSERT_EQ(refused.decisions.size(), 2u);
    // When git refuses, the action turns back into "kept" and git's message is added to the reason
    // that had spoken for removal. The size stays in the decision but not in the total.
    EXPECT_EQ(described(refused)[1],
              "agent-0000001d kept not-applied: archived thread, 30d old, clean; removal failed: fatal: refused");
    EXPECT_EQ(refused.decisions[1].freed_bytes, folder_size(clean));
    EXPECT_GT(refused.decisions[1].freed_bytes, 0u);
    EXPECT_EQ(refused.freed_bytes, 0u);
    EXPECT_TRUE(fs::exists(clean));
}

TEST_F(Housekeeping, ABuildFolderThatIsALinkIsRemovedAsALink) {
    auto const live = agent("0000000e");
    auto const outside = home.root() / "shared-modules";
    write(outside / "canary.txt", "still here");
    fs::create_directory_symlink(outside, fs::path(live) / "node_modules");
    // The age goes on the folder behind the link, since reading a time through a link gives that
    // of its target. The link itself was made just now, and the prune still passes the 6h rule.
    age(outside, 30 * kHour);
    auto const report = run_housekeeping_at({row(live, now - 50 * kHour, false)}, request(), now);
    ASSERT_EQ(report.decisions.size(), 1u);
    EXPECT_EQ(report.decisions[0].action, HousekeepingAction::PruneBuildFolders);
    EXPECT_TRUE(report.decisions[0].applied);
    // The link counts as 0 bytes because the files behind it are not freed.
    EXPECT_EQ(report.decisions[0].freed_bytes, 0u);
    // symlink_status looks at the link itself. A plain exists would follow it and also answer no
    // for a link whose target had gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(live) / "node_modules")));
    EXPECT_TRUE(fs::exists(outside / "canary.txt"));
}

// A stop between the worktree's add and its conversation leaves one no conversation names: past
// the grace it goes, unlocked or locked, with its branch unless that holds a commit found nowhere
// else; a named, young or dirty one stays.
TEST_F(Housekeeping, TheStartUpSweepTakesAgentWorktreesNoConversationNames) {
    auto const worktrees = repo.path() / ".worktrees";
    // Made with plain git, which puts no lock on it, while the other worktrees here come from the
    // provisioning. The sweep has to manage both kinds.
    auto const unlocked = worktrees / "agent-0000000a";
    repo.git({"worktree", "add", "-q", unlocked.string(), "-b", "feature/agent-0000000a", "HEAD"});
    age(unlocked, kHour);
    auto const locked = fs::path(agent("0000000b", kHour));
    auto const named = fs::path(agent("0000000c", kHour));
    // Half the grace is too young to be taken. The others are an hour old, so the expectations
    // depend on kHour being longer than the grace.
    auto const young = fs::path(agent("0000000d", kUnnamedWorktreeGraceMs / 2));
    auto const dirty = fs::path(agent("0000000e", kHour));
    write(dirty / "work.txt", "uncommitted");
    age(dirty, kHour);
    auto const committed = fs::path(agent("0000000f", kHour));
    write(committed / "work.txt", "committed");
    ::tavro::test::fixture_git(committed, {"add", "work.txt"});
    ::tavro::test::fixture_git(
        committed, {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "work"});
    age(committed, kHour);

    // A conversation in a subfolder is enough to name a worktree here. That is more lenient than
    // in the housekeeping run, where a thread must sit in the exact folder to own it.
    AgentConversationNames const names{.repositories = {repo.path().string()},
                                       .working_folders = {(named / "sub").string()}};
    auto const removals = sweep_unnamed_agent_worktrees(names, now, kUnnamedWorktreeGraceMs);
    std::vector<std::string> seen;
    for (auto const& removal : removals) {
        // The parts are folder, removed branch, kept branch and the reason for keeping the
        // worktree, with "-" where one is absent. The dirty worktree is reported with its reason;
        // the named and the young one do not appear at all.
        seen.push_back(removal.folder.filename().string() + " " + removal.branch.value_or("-") + " " +
                       removal.kept_branch.value_or("-") + " " + removal.kept_reason.value_or("-"));
    }
    EXPECT_THAT(seen,
                ElementsAre("agent-0000000a feature/agent-0000000a - -", "agent-0000000b feature/agent-0000000b - -",
                            "agent-0000000e - - the worktree has uncommitted changes",
                            "agent-0000000f - feature/agent-0000000f -"));
    for (auto const& [folder, stays] : std::vector<std::pair<fs::path, bool>>{
             {unlocked, false}, {locked, false}, {named, true}, {young, true}, {dirty, true}, {committed, false}}) {
        auto const branch = "feature/" + folder.filename().string();
        EXPECT_EQ(fs::exists(folder), stays) << folder;
        // A branch remains where its folder remains, and also for the committed worktree: that
        // folder goes, but the branch is the only thing holding its commit.
        EXPECT_EQ(repo.has_branch(branch), stays || folder == committed) << branch;
    }
    // The entries must be gone from git's own list too, including that of the worktree which came
    // from the provisioning.
    auto const listed = repo.git({"worktree", "list", "--porcelain"});
    EXPECT_EQ(listed.find("agent-0000000a"), std::string::npos);
    EXPECT_EQ(listed.find("agent-0000000b"), std::string::npos);
}

TEST(HousekeepingPieces, FolderSizeFollowsNoLinksAndModifiedTimes) {
    ::tavro::test::TempAppData home;
    auto const tree = home.root() / "tree";
    // 5 and 100 bytes make 105. The 5000-byte file is reachable through both links, so following
    // either of them would show in the sum.
    write(tree / "a.txt", "12345");
    write(tree / "deep" / "er" / "b.bin", std::string(100, 'b'));
    write(home.root() / "elsewhere" / "big", std::string(5000, 'c'));
    fs::create_directory_symlink(home.root() / "elsewhere", tree / "link-dir");
    fs::create_symlink(home.root() / "elsewhere" / "big", tree / "link-file");
    EXPECT_EQ(folder_size(tree), 105u);
    // A link given as the starting folder is not followed either, and a missing path gives 0 for
    // both size and time without an error.
    EXPECT_EQ(folder_size(tree / "link-dir"), 0u);
    EXPECT_EQ(folder_size(home.root() / "missing"), 0u);
    EXPECT_EQ(modified_ms(home.root() / "missing"), 0);
    fs::last_write_time(tree / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(3));
    auto const three_hours_ago = now_ms() - 3 * kHour;
    // The allowance of 5 seconds covers the time between the two clock readings and the conversion
    // from file time to system time. Millisecond counts of this size are exact in a double.
    EXPECT_NEAR(static_cast<double>(modified_ms(tree / "a.txt")), static_cast<double>(three_hours_ago), 5000.0);
}

TEST(HousekeepingPieces, RemovalDecisionAndNormalisation) {
    // Age is checked first: at 6 days against 7 the changes and commits are not even mentioned. At
    // 7 days the threshold is met; uncommitted changes are then named ahead of unpushed commits
    // when both are present, and with neither the worktree goes.
    EXPECT_EQ(removal_decision(true, true, 6, 7, "no thread owns it").second,
              "no thread owns it, 6d old, under the 7d threshold");
    EXPECT_EQ(removal_decision(true, true, 7, 7, "x").second, "x, 7d old, but the worktree has uncommitted changes");
    EXPECT_EQ(removal_decision(false, true, 7, 7, "x").second, "x, 7d old, but it has commits that exist nowhere else");
    EXPECT_EQ(removal_decision(false, false, 7, 7, "x"),
              std::pair(HousekeepingAction::RemoveWorktree, std::string("x, 7d old, clean")));
    // Blanks at both ends and any mix of slashes and backslashes at the end are cut off. The root
    // alone becomes empty, which is why it cannot act as a protected root.
    EXPECT_EQ(normalize_path_text("  /r/.worktrees/agent-1/\\/ "), "/r/.worktrees/agent-1");
    EXPECT_EQ(normalize_path_text(" / "), "");
}

TEST(HousekeepingPieces, TheRequestReader) {
    // Turns a parse into one text: the error message, or "ok" with the idle hours, the number of
    // protected roots and the number of excluded repositories.
    auto read = [](std::string const& text) -> std::string {
        auto parsed = read_text<HousekeepingRequest>(text);
        if (!parsed) return parsed.error().message;
        return "ok " + std::to_string(parsed->rules.build_folder_idle_hours) + " " +
               std::to_string(parsed->protected_roots.size()) + " " +
               std::to_string(parsed->rules.excluded_repositories.size());
    };
    std::string const rules =
        R"("rules":{"buildFolderIdleHours":48,"buildFolderBusyHours":6,"archivedWorktreeDays":7,"orphanWorktreeDays":7})";
    EXPECT_EQ(read(R"({"dryRun":true,)" + rules + "}"), "ok 48 0 0");
    // Unknown fields are ignored. The protected roots and the excluded repositories may be left
    // out and are then empty, while the dry-run flag and the thresholds are required.
    EXPECT_EQ(read(R"({"dryRun":true,"protectedRoots":["/a"],"extra":1,)" + rules + "}"), "ok 48 1 0");
    // Only the beginning of a message is compared, as more text may follow the field name.
    EXPECT_THAT(read("{" + rules + "}"), testing::StartsWith("missing field `dryRun`"));
    EXPECT_THAT(read(R"({"dryRun":true,"rules":{"buildFolderIdleHours":48}})"),
                testing::StartsWith("missing field `buildFolderBusyHours`"));
    EXPECT_THAT(read(R"({"dryRun":true,"dryRun":false,)" + rules + "}"),
                testing::StartsWith("duplicate field `dryRun`"));
    // Thresholds are whole numbers from 0 up: a negative number, a fraction and a number in quotes
    // are all refused. The messages differ in kind, so only their shared first word is checked.
    for (auto const* bad : {"-1", "1.5", "\"48\""}) {
        auto text = R"({"dryRun":true,"rules":{"buildFolderIdleHours":)" + std::string(bad) +
                    R"(,"buildFolderBusyHours":6,"archivedWorktreeDays":7,"orphanWorktreeDays":7}})";
        EXPECT_THAT(read(text), testing::StartsWith("invalid ")) << bad;
    }
    EXPECT_THAT(read(R"({"dryRun":"yes",)" + rules + "}"), testing::StartsWith("invalid type"));
}

// Adds an engine with its database to the fixture, so that the thread rows come from stored
// conversations. Tests insert their rows before the first command, because work done at the
// engine's start already reads them.
class HousekeepingCommand : public Housekeeping {
protected:
    // The kind is fixed to 'agent'. Without a deletion time the column is null, and a missing cwd
    // is stored as null as well.
    void conversation(std::string const& id, std::optional<std::string> cwd, std::int64_t created_at, int archived,
                      std::optional<std::int64_t> deleted_at = std::nullopt) {
        must(engine.db->execute(
            "INSERT INTO conversations (id, title, created_at, is_archived, kind, agent_cwd, deleted_at) "
            "VALUES (?1, 'agent', ?2, ?3, 'agent', ?4, ?5)",
            id, created_at, archived, cwd, deleted_at));
    }
    void message(std::string const& id, std::string const& conversation_id, std::int64_t timestamp) {
        must(engine.db->execute(
            "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (?1, ?2, 'user', '', ?3)", id,
            conversation_id, timestamp));
    }
    EngineApp engine;
};

TEST_F(HousekeepingCommand, ReadsTheAgentThreadsOfChatDbAndAnswersTheReport) {
    auto const archived = agent("0000000f");
    auto const live = agent("00000010");
    auto const deleted = agent("00000011");
    // Created 40 days ago with a message from 50 days ago: the later of the two counts as last
    // activity, so the reason reads 40d. For the live conversation below it is the message from an
    // hour ago, giving idle 1h.
    conversation("c-archived", archived, now - 40 * kDay, 1);
    message("m-old", "c-archived", now - 50 * kDay);
    conversation("c-live", live, now - 40 * kDay, 0);
    message("m-new", "c-live", now - kHour);
    conversation("c-deleted", deleted, now - 40 * kDay, 0, now);
    conversation("c-none", std::nullopt, now, 0);
    must(
        engine.db->execute("INSERT INTO conversations (id, title, created_at, kind, agent_cwd) VALUES "
                           "('c-chat', 'chat', 0, 'chat', ?1)",
                           live));

    // Five conversations are stored and three become thread rows, so the loader leaves some out
    // before the rules are applied.
    auto const rows = must(load_thread_rows(*engine.db));
    ASSERT_EQ(rows.size(), 3u);
    auto const raw = engine
                         .start("run_worktree_housekeeping", {{"request",
                                                               {{"dryRun", false},
                                                                {"rules",
                                                                 {{"buildFolderIdleHours", 48},
                                                                  {"buildFolderBusyHours", 6},
                                                                  {"archivedWorktreeDays", 7},
                                                                  {"orphanWorktreeDays", 7}}}}}})
                         .get();
    ASSERT_TRUE(raw.resolved()) << raw.json;
    auto const answer = nlohmann::ordered_json::parse(raw.json);
    std::vector<std::string> keys;
    // The answer is parsed as ordered JSON, so this checks the order in which the keys were
    // written and not an alphabetical one.
    for (auto const& [key, value] : answer.items())
        keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("ranAt", "dryRun", "repositories", "decisions", "freedBytes"));
    EXPECT_EQ(answer.at("repositories"), json::array({repo.path().string()}));
    ASSERT_EQ(answer.at("decisions").size(), 3u);
    // The byte count depends on what git wrote to disk, so it is copied from the answer itself.
    // This comparison fixes the other values and the place of that field.
    EXPECT_EQ(answer.at("decisions")[0].dump(),
              nlohmann::ordered_json({{"path", archived},
                                      {"repository", repo.path().string()},
                                      {"action", "remove_worktree"},
                                      {"reason", "archived thread, 40d old, clean"},
                                      {"applied", true},
                                      {"freedBytes", answer.at("decisions")[0].at("freedBytes")}})
                  .dump());
    EXPECT_EQ(answer.at("decisions")[1].at("reason"), "live thread, idle 1h, no build folders");
    EXPECT_EQ(answer.at("decisions")[2].at("action"), "remove_worktree");
    EXPECT_FALSE(fs::exists(archived));
    EXPECT_FALSE(fs::exists(deleted));
    EXPECT_TRUE(fs::exists(live));
    // The total is the sum of the two removals, as the kept live worktree frees nothing.
    EXPECT_EQ(answer.at("freedBytes").get<std::uint64_t>(),
              answer.at("decisions")[0].at("freedBytes").get<std::uint64_t>() +
                  answer.at("decisions")[2].at("freedBytes").get<std::uint64_t>());
    // A request without its rules is rejected and does not run with default thresholds.
    EXPECT_NE(engine.reject("run_worktree_housekeeping", {{"request", {{"dryRun", true}}}}), "");
}

// A repository only its record names: the command sweeps it by the orphan rule, leaves it alone
// when excluded, and once it holds no candidate (and the record is old) the record goes.
TEST_F(HousekeepingCommand, ARecordedRepositoryNoConversationNamesIsSweptByTheOrphanRule) {
    auto const clean = agent("00000014");
    auto const dirty = agent("00000015");
    write(fs::path(dirty) / "wip.txt", "unsaved\n");
    age(dirty, 30 * kDay + kHour);
    auto const young = agent("00000016", kDay);
    // The record is twice the grace old, so its age does not protect it, and it can be dropped as
    // soon as the repository holds no candidate.
    must(record_agent_worktree_repository(*engine.db, repo.path().string(), now - 2 * kUnnamedWorktreeGraceMs));
    // Each call is a real run, not a preview, and differs only in the excluded repositories.
    auto const sweep = [&](json excluded) {
        auto const raw = engine
                             .start("run_worktree_housekeeping", {{"request",
                                                                   {{"dryRun", false},
                                                                    {"rules",
                                                                     {{"buildFolderIdleHours", 48},
                                                                      {"buildFolderBusyHours", 6},
                                                                      {"archivedWorktreeDays", 7},
                                                                      {"orphanWorktreeDays", 7},
                                                                      {"excludedRepositories", excluded}}}}}})
                             .get();
        EXPECT_TRUE(raw.resolved()) << raw.json;
        return json::parse(raw.json);
    };
    // Taken before the first command, so the comparison below covers the engine's start as well as
    // the excluded sweep.
    auto const before = repo.git({"worktree", "list", "--porcelain"});
    auto excluded = sweep(json::array({repo.path().string() + "/"}));
    EXPECT_EQ(excluded.at("repositories"), json::array({repo.path().string()}));
    EXPECT_EQ(excluded.at("decisions"), json::array());
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}), before);

    auto const swept = sweep(json::array());
    std::vector<std::string> reasons;
    for (auto const& decision : swept.at("decisions"))
        reasons.push_back(fs::path(decision.at("path").get<std::string>()).filename().string() + ": " +
                          decision.at("reason").get<std::string>());
    // With no thread in the repository the age comes from the folder's time. Only the first
    // worktree is old and clean; the second is held by its changes and the third, at 1 day, by the
    // threshold.
    EXPECT_THAT(reasons,
                ElementsAre("agent-00000014: no thread owns it, 30d old, clean",
                            "agent-00000015: no thread owns it, 30d old, but the worktree has uncommitted changes",
                            "agent-00000016: no thread owns it, 1d old, under the 7d threshold"));
    auto const listed = repo.git({"worktree", "list", "--porcelain"});
    EXPECT_EQ(listed.find(clean), std::string::npos) << listed;
    EXPECT_NE(listed.find(dirty), std::string::npos) << listed;
    EXPECT_NE(listed.find(young), std::string::npos) << listed;
    // Two candidates remain in the repository, so the record has to stay for later sweeps to find
    // them; no conversation would lead there.
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM agent_worktree_repositories"), 1);

    // With no candidate left, the record goes at the next sweep that is no preview.
    must(remove_clean_agent_worktree(young));
    // The folder is deleted directly, and the prune then clears git's registration, which a plain
    // delete leaves behind.
    fs::remove_all(dirty);
    repo.git({"worktree", "prune"});
    sweep(json::array());
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM agent_worktree_repositories"), 0);
}

// A record naming a folder that is gone (or never held a worktree) leaves at the next start once
// it is older than the grace; a fresh one stays, its provisioning may be under way.
TEST_F(HousekeepingCommand, ARecordNamingAMissingFolderIsDropped) {
    must(record_agent_worktree_repository(*engine.db, (home.root() / "gone").string(),
                                          now - 2 * kUnnamedWorktreeGraceMs));
    // This folder is missing too. Only the age of the record differs, and that is what saves it.
    must(record_agent_worktree_repository(*engine.db, (home.root() / "fresh").string(), now));
    // The command serves to get the engine started. Its empty objective is rejected, so no run is
    // created, and the rejection shows that the start-up work before the first answer is over.
    EXPECT_EQ(engine.reject("run_create", {{"profileId", "p1"}, {"objective", ""}}), "objective must not be empty");
    EXPECT_EQ(engine.texts("SELECT repository FROM agent_worktree_repositories"),
              std::vector<std::string>{(home.root() / "fresh").string()});
}

// At the engine's start: a conversation working in the repository names it; its agent worktree
// that no conversation names, past the grace, goes before the first command is answered.
TEST_F(HousekeepingCommand, TheEngineStartSweepsAnAgentWorktreeNoConversationNames) {
    auto const orphan = agent("00000012", kHour);
    auto const owned = agent("00000013", kHour);
    // This conversation works in the repository's root. It makes the repository known to the sweep
    // but does not name either of the agent worktrees in it.
    conversation("c-root", repo.path().string(), now, 0);
    conversation("c-owned", owned, now, 0);
    EXPECT_EQ(engine.reject("run_create", {{"profileId", "p1"}, {"objective", ""}}), "objective must not be empty");
    EXPECT_FALSE(fs::exists(orphan));
    // The branch goes with the worktree because it holds no commit of its own. The owned worktree
    // is just as old and keeps both folder and branch.
    EXPECT_FALSE(repo.has_branch("feature/agent-00000012"));
    EXPECT_TRUE(fs::exists(owned));
    EXPECT_TRUE(repo.has_branch("feature/agent-00000013"));
}

}  // namespace
}  // namespace tavro::runs::test
