// Run task workspaces on real repositories: worktree names and branches claimed without locks,
// the uncommitted-files warning, repositories without commits, plain folders per mode, scratch
// and external modes, the slug, the guard against the repository's own configuration, and the
// release of worktrees (gone, ownerless, locked, git failing with the folder gone).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/spawn_env.hpp"
#include "runs/workspace.hpp"
#include "support/git_repository.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

namespace fs = std::filesystem;
using ::tavro::test::GitRepository;

// The first eight characters, 1a2b3c4d, are what the tests expect as the run's folder below the
// workspaces root and as the middle part of its branch names, so changing this id means changing
// those literals too.
constexpr char kRunId[] = "1a2b3c4d-5e6f-4a1b-8c2d-0123456789ab";

// Reads the bytes as they are, without newline translation. A file that cannot be opened gives an
// empty string and no exception, so a missing file shows up as a failed comparison with the
// expected content.
std::string read_file(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed at the end of its statement. The script
// is therefore complete, and no longer open for writing, before it is made executable and run.
void write_executable(fs::path const& file, std::string const& text) {
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Each test gets its own temporary home holding a repository with one commit and a workspaces root
// beside it. The root lies outside the repository, so worktrees made there do not show up as
// untracked files in its status.
class Workspaces : public testing::Test {
protected:
    void SetUp() override {
        // The embedded PATH outlives a single fixture object, so it is reset both before and after
        // a test; otherwise a fake git stored by one test would answer in the next.
        reset_embedded_path_for_testing();
        repo.write("README.md", "committed\n");
        repo.write("src/app.txt", "one\n");
        repo.commit("first");
    }
    void TearDown() override {
        reset_embedded_path_for_testing();
        ::unsetenv("FAKE_GIT_MARKER");
        ::unsetenv("FAKE_GIT_MODE");
    }

    // The title goes in unslugged. Provisioning itself turns "Fix login" into fix-login, which is
    // the leaf name most expectations below rely on.
    ProvisionRequest request(LeaseMode mode, std::optional<std::string> source, std::string title = "Fix login") {
        return ProvisionRequest{.run_id = kRunId,
                                .task_id = "task-1",
                                .task_slug = std::move(title),
                                .workspaces_root = root,
                                .source_path = std::move(source),
                                .setup_script = std::nullopt,
                                .mode = mode};
    }
    // Throws when provisioning fails, which ends the test with the error text. A test can
    // therefore use the returned workspace without checking it first.
    ProvisionedWorkspace must_provision(ProvisionRequest const& asked) {
        auto made = provision(asked);
        if (!made) throw std::runtime_error(made.error().display());
        return std::move(*made);
    }
    // An unexpected success becomes a text starting with "provisioned", so a comparison with an
    // error message fails and shows the folder that was made.
    std::string error_of(ProvisionRequest const& asked) {
        auto made = provision(asked);
        if (made) return "provisioned " + made->root_path.string();
        return made.error().display();
    }
    // A git in front of the real one, on the embedded PATH, for what real git cannot be made to do.
    void use_fake_git(std::string const& body) {
        // The real git is looked up before the fake folder is stored, and its full path goes into
        // the script. With a bare name the final exec could find the script again and loop.
        auto const real = find_program_on_path("git", ::getenv("PATH"));
        ASSERT_TRUE(real);
        auto const folder = home.root() / "fake-git";
        fs::create_directories(folder);
        // The body runs first and may exit with a simulated result. If it does not, exec passes
        // the unchanged arguments on, so output and exit status are those of the real git. A plain
        // git call inside a body works too, because it matches none of the body's conditions.
        write_executable(folder / "git", "#!/bin/sh\n" + body + "\nexec " + real->string() + " \"$@\"\n");
        ASSERT_TRUE(store_embedded_path(folder.string()));
    }

    ::tavro::test::TempAppData home;
    // This and the root below are initialised from home, so home has to stay declared before them.
    GitRepository repo = GitRepository::init(home.root() / "repo");
    fs::path root = home.root() / "run-workspaces";
};

TEST_F(Workspaces, WorktreesTakeTheSlugThenTheNextSuffixAndLeaveTheCheckoutAlone) {
    auto const first = must_provision(request(LeaseMode::Worktree, repo.path().string()));
    EXPECT_EQ(first.root_path, root / "1a2b3c4d" / "fix-login");
    EXPECT_EQ(first.branch_name, "tavro/1a2b3c4d/fix-login");
    // The base revision is the commit the source had checked out when the worktree was made.
    EXPECT_EQ(first.base_revision, repo.head());
    EXPECT_EQ(first.uncommitted_warning, std::nullopt);
    EXPECT_EQ(read_file(first.root_path / "src" / "app.txt"), "one\n");

    // The same request again finds both the folder and the branch taken. Folder and branch move on
    // together and share the suffix -1.
    auto const second = must_provision(request(LeaseMode::Worktree, repo.path().string()));
    EXPECT_EQ(second.root_path, root / "1a2b3c4d" / "fix-login-1");
    EXPECT_EQ(second.branch_name, "tavro/1a2b3c4d/fix-login-1");
    EXPECT_TRUE(repo.has_branch("tavro/1a2b3c4d/fix-login-1"));
    EXPECT_EQ(repo.status(), "");
    EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main");
}

TEST_F(Workspaces, ALeftoverBranchOrPathMovesToTheNextName) {
    // Only the branch exists here, with no folder of that name. A name counts as free only when
    // both are free, so the folder moves to -1 as well and the plain folder is never made.
    repo.git({"branch", "tavro/1a2b3c4d/fix-login"});
    auto const skipped_branch = must_provision(request(LeaseMode::Worktree, repo.path().string()));
    EXPECT_EQ(skipped_branch.root_path, root / "1a2b3c4d" / "fix-login-1");
    EXPECT_FALSE(fs::exists(root / "1a2b3c4d" / "fix-login"));

    // The run folder already exists from the provisioning above, so the file can be written
    // straight into it. A plain file blocks the name as a folder would, although the branch for
    // "other" is still free.
    std::ofstream(root / "1a2b3c4d" / "other") << "a file in the way";
    auto const skipped_path = must_provision(request(LeaseMode::Worktree, repo.path().string(), "Other"));
    EXPECT_EQ(skipped_path.root_path, root / "1a2b3c4d" / "other-1");
    EXPECT_EQ(skipped_path.branch_name, "tavro/1a2b3c4d/other-1");
}

TEST_F(Workspaces, UncommittedFilesAreCountedAndLeftOutOfTheWorktree) {
    // Two changed tracked files and one untracked file make the 3 in the warning. The worktree is
    // checked out from the commit, so it has the old README.md and no new.txt, while the source
    // keeps its changes.
    repo.write("README.md", "changed\n");
    repo.write("src/app.txt", "two\n");
    repo.write("new.txt", "untracked\n");
    auto const made = must_provision(request(LeaseMode::Worktree, repo.path().string()));
    EXPECT_EQ(made.uncommitted_warning, "source repository has 3 uncommitted files");
    EXPECT_EQ(read_file(made.root_path / "README.md"), "committed\n");
    EXPECT_FALSE(fs::exists(made.root_path / "new.txt"));
    EXPECT_EQ(read_file(repo.path() / "README.md"), "changed\n");
}

TEST_F(Workspaces, SourcesThatCannotGiveAWorktree) {
    // Without a commit there is no HEAD to start a worktree from. The failure comes before
    // anything is created, so not even the run folder is left behind.
    auto const empty = GitRepository::init(home.root() / "empty");
    EXPECT_TRUE(error_of(request(LeaseMode::Worktree, empty.path().string()))
                    .starts_with("Git command failed (git rev-parse HEAD): "));
    EXPECT_FALSE(fs::exists(root / "1a2b3c4d"));

    // The same plain folder is refused for a worktree, which needs git, and handed back unchanged
    // for shared reading, which does not.
    auto const plain = home.root() / "plain";
    fs::create_directories(plain);
    EXPECT_EQ(error_of(request(LeaseMode::Worktree, plain.string())), "source path is not a Git repository");
    EXPECT_EQ(must_provision(request(LeaseMode::SharedReadonly, plain.string())).root_path, plain);

    EXPECT_EQ(error_of(request(LeaseMode::Worktree, std::nullopt)), "workspace mode requires a source path");
    EXPECT_EQ(error_of(request(LeaseMode::SharedReadonly, std::nullopt)), "workspace mode requires a source path");
    // Scratch mode needs no source, so with an empty id the id check is the only thing left that
    // can fail. The same holds for the task id below.
    auto no_run = request(LeaseMode::Scratch, std::nullopt);
    no_run.run_id = "";
    EXPECT_EQ(error_of(no_run), "invalid workspace request: run_id must not be empty");
    auto no_task = request(LeaseMode::Scratch, std::nullopt);
    no_task.task_id = "";
    EXPECT_EQ(error_of(no_task), "invalid workspace request: task_id must not be empty");
}

TEST_F(Workspaces, ScratchAndExternalModes) {
    // Scratch folders follow the same naming as worktrees, RUN8/slug with a numeric suffix when
    // taken, but start empty and have no branch.
    auto const first = must_provision(request(LeaseMode::Scratch, std::nullopt));
    EXPECT_EQ(first.root_path, root / "1a2b3c4d" / "fix-login");
    EXPECT_TRUE(fs::is_directory(first.root_path));
    EXPECT_TRUE(fs::is_empty(first.root_path));
    EXPECT_EQ(first.branch_name, std::nullopt);
    EXPECT_EQ(must_provision(request(LeaseMode::Scratch, std::nullopt)).root_path, root / "1a2b3c4d" / "fix-login-1");
    // Both external modes return the workspaces root itself. The title would become the slug
    // "external", and no folder of that name may appear.
    for (auto const mode : {LeaseMode::ExternalRead, LeaseMode::ExternalWrite}) {
        auto const made = must_provision(request(mode, repo.path().string(), "External"));
        EXPECT_EQ(made.root_path, root);
        EXPECT_FALSE(fs::exists(root / "1a2b3c4d" / "external"));
    }
}

TEST_F(Workspaces, AFailedAddClearsItsHalfMadeFolder) {
    // The first add makes the folder and fails: the folder goes, and without the branch it is an error.
    ::setenv("FAKE_GIT_MARKER", (home.root() / "failed-once").c_str(), 1);
    // The positions rely on the call `git worktree add PATH -b BRANCH HEAD`: $3 is the folder and
    // $5 the branch. The marker file makes the failure happen once; later adds reach the real git.
    use_fake_git(
        "if [ \"$1\" = worktree ] && [ \"$2\" = add ] && [ ! -e \"$FAKE_GIT_MARKER\" ]; then\n"
        "  : > \"$FAKE_GIT_MARKER\"; mkdir -p \"$3\"; echo junk > \"$3/junk\"\n"
        "  if [ \"$FAKE_GIT_MODE\" = race ]; then git branch \"$5\" HEAD; fi\n"
        "  echo 'fatal: simulated' >&2; exit 128\nfi");
    auto const candidate = root / "1a2b3c4d" / "fix-login";
    // The branch does not exist after the failure, so the name was not lost to another job.
    // Provisioning reports git's error and does not try the next suffix.
    EXPECT_EQ(error_of(request(LeaseMode::Worktree, repo.path().string())),
              "Git command failed (git worktree add " + candidate.string() +
                  " -b tavro/1a2b3c4d/fix-login HEAD): fatal: simulated");
    EXPECT_FALSE(fs::exists(candidate));

    // The same with the branch taken meanwhile (another job won the name): the next one is used.
    fs::remove(home.root() / "failed-once");
    ::setenv("FAKE_GIT_MODE", "race", 1);
    // With the marker gone the first add fails again, this time leaving the branch behind. That
    // reads as a lost race: the half-made folder is cleared, the branch stays because it counts as
    // someone else's, and the second add, for -1, goes through the real git.
    auto const made = must_provision(request(LeaseMode::Worktree, repo.path().string()));
    EXPECT_EQ(made.root_path, root / "1a2b3c4d" / "fix-login-1");
    EXPECT_FALSE(fs::exists(candidate));
    EXPECT_TRUE(repo.has_branch("tavro/1a2b3c4d/fix-login"));
}

TEST_F(Workspaces, AnAddThatKeepsFailingAfterMakingItsBranchEndsInAnError) {
    // git creates the branch before it fails on the folder: without a bound every name would look
    // taken by another job, for ever.
    use_fake_git(
        "if [ \"$1\" = worktree ] && [ \"$2\" = add ]; then git branch \"$5\" HEAD; echo 'fatal: no room' >&2; "
        "exit 128; fi");
    // The plain name is tried first and -31 is the last one, which makes 32 names. The error
    // returned is that of the last attempt.
    auto const error = error_of(request(LeaseMode::Worktree, repo.path().string()));
    EXPECT_TRUE(error.starts_with("Git command failed (git worktree add ")) << error;
    EXPECT_TRUE(error.ends_with("-b tavro/1a2b3c4d/fix-login-31 HEAD): fatal: no room")) << error;
}

TEST_F(Workspaces, TheRepositorysMonitorHookNeverRuns) {
    auto const marker = home.root() / "hook-ran";
    // Git runs the program named in core.fsmonitor when it looks for changed files, so a
    // repository's own configuration can start a program during a status call. The hook leaves a
    // marker file whenever that happens.
    write_executable(home.root() / "hook", "#!/bin/sh\n: > " + marker.string() + "\n");
    repo.git({"config", "core.fsmonitor", (home.root() / "hook").string()});
    repo.write("README.md", "dirty\n");
    // The fixture's own status does run it: the hook works.
    repo.status();
    ASSERT_TRUE(fs::exists(marker));
    fs::remove(marker);
    // The warning proves that provisioning did ask for the status of the dirty repository, so the
    // absent marker means the hook was switched off and not that the status call was skipped.
    auto const made = must_provision(request(LeaseMode::Worktree, repo.path().string()));
    EXPECT_EQ(made.uncommitted_warning, "source repository has 1 uncommitted file");
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Workspaces, ABranchTestThatGitCannotAnswerIsAGitError) {
    auto const plain = home.root() / "plain";
    fs::create_directories(plain);
    // `git show-ref --verify --quiet` exits with 1 for a missing ref and with 128 when it cannot
    // work at all, as in a folder that is no repository. The first has to read as "no" and the
    // second as an error, or a broken repository would look like one with the name free.
    auto const asked = git_branch_exists(plain, "main");
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().display(),
              "Git command failed (git show-ref --verify --quiet refs/heads/main): exit status exit status: 128");
    EXPECT_EQ(git_branch_exists(repo.path(), "main"), true);
    EXPECT_EQ(git_branch_exists(repo.path(), "nope"), false);
}

// The worktree goes with its branch unless a commit of the branch is reachable from nothing else.
TEST_F(Workspaces, ReleaseRemovesTheWorktreeAndItsBranchUnlessItHoldsWorkFoundNowhereElse) {
    // The remote is needed for the pushed case, where a copy of the commit exists outside the
    // worktree's own branch.
    auto const remote = repo.add_bare_remote(home.root() / "remote.git");
    struct ReleaseCase {
        std::string name;
        std::string work;  // what happens in the worktree before its release
        bool kept;
    };
    // The five cases run one after another in the same repository. The file written in each
    // worktree stays untracked in the first case, where release discards it, and is part of the
    // commit in the others.
    for (auto const& c : std::vector<ReleaseCase>{
             {"uncommitted only", "", false},
             {"an unpushed commit", "commit", true},
             {"a commit on another branch too", "commit+branch", false},
             {"a pushed commit", "commit+push", false},
             {"a tagged commit", "commit+tag", false},
         }) {
        SCOPED_TRACE(c.name);
        auto const made = must_provision(request(LeaseMode::Worktree, repo.path().string()));
        auto const branch = *made.branch_name;
        std::ofstream(made.root_path / "uncommitted.txt") << "discarded";
        if (!c.work.empty()) {
            ::tavro::test::fixture_git(made.root_path, {"add", "-A"});
            ::tavro::test::fixture_git(made.root_path, {"-c", "user.name=T", "-c", "user.email=t@example.invalid",
                                                        "commit", "-q", "-m", "work"});
        }
        if (c.work == "commit+branch") repo.git({"branch", "copy-of-work", branch});
        if (c.work == "commit+push") repo.git({"push", "-q", "origin", branch});
        if (c.work == "commit+tag") repo.git({"tag", "work-tag", branch});

        // No source repository is passed, so release has to find the owning repository from the
        // worktree folder itself.
        auto const released = release(made.root_path.string(), std::nullopt, LeaseMode::Worktree, root);
        ASSERT_TRUE(released) << released.error().message;
        EXPECT_FALSE(fs::exists(made.root_path));
        EXPECT_EQ(repo.has_branch(branch), c.kept);
        EXPECT_EQ(released->kept_branch, c.kept ? std::optional<std::string>(branch) : std::nullopt);
        // Git's own registration must go together with the folder; a stale entry would still
        // appear in this list.
        EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("fix-login"), std::string::npos);
        EXPECT_FALSE(fs::exists(root / "1a2b3c4d")) << "the emptied run folder stays";
        // A kept branch is deleted by hand so that the next case can claim the plain fix-login
        // name again. The extra branch and tag below go for the same reason of starting afresh.
        if (c.kept) repo.git({"branch", "-D", branch});
        if (c.work == "commit+branch") repo.git({"branch", "-D", "copy-of-work"});
        if (c.work == "commit+tag") repo.git({"tag", "-d", "work-tag"});
    }
    EXPECT_TRUE(fs::exists(remote));
    EXPECT_EQ(repo.status(), "");
}

TEST_F(Workspaces, ReleaseTakesOnlyWhatProvisioningMade) {
    // A worktree outside the workspaces folder on a branch of that name: the worktree goes (the
    // lease names it), the user's branch stays.
    repo.git({"worktree", "add", (home.root() / "elsewhere").string(), "-b", "tavro/1a2b3c4d/elsewhere"});
    // The branch has the shape of a run's branch, but the folder is not below the workspaces root.
    // Location decides here, so a matching name alone does not get the branch deleted.
    auto const elsewhere = release((home.root() / "elsewhere").string(), std::nullopt, LeaseMode::Worktree, root);
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    EXPECT_FALSE(fs::exists(home.root() / "elsewhere"));
    EXPECT_TRUE(repo.has_branch("tavro/1a2b3c4d/elsewhere"));

    // A scratch folder goes with what is in it; a link in it is removed, never followed.
    auto const outside = home.root() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "not the run's";
    auto const scratch = must_provision(request(LeaseMode::Scratch, std::nullopt));
    std::ofstream(scratch.root_path / "notes.txt") << "scratch";
    fs::create_directory_symlink(outside, scratch.root_path / "link");
    EXPECT_TRUE(release(scratch.root_path.string(), std::nullopt, LeaseMode::Scratch, root));
    EXPECT_FALSE(fs::exists(scratch.root_path));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // Gone already: nothing to do; another mode or a folder not RUN8/LEAF of the workspaces: nothing either.
    EXPECT_TRUE(release(scratch.root_path.string(), std::nullopt, LeaseMode::Scratch, root));
    // Release also reports success when it declines to touch a path, so these results alone prove
    // little. The checks on README.md and keep.txt afterwards show that nothing was deleted.
    EXPECT_TRUE(release(repo.path().string(), std::nullopt, LeaseMode::Scratch, root));
    EXPECT_TRUE(release(repo.path().string(), std::nullopt, LeaseMode::SharedReadonly, root));
    EXPECT_TRUE(release(outside.string(), std::nullopt, LeaseMode::Scratch, root));
    EXPECT_TRUE(fs::exists(repo.path() / "README.md"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(Workspaces, ReleaseFailures) {
    auto const plain = home.root() / "plain";
    fs::create_directories(plain);
    // Neither the call nor the folder leads to a repository, so there is no git to ask for the
    // removal, and release fails without falling back to deleting the folder.
    auto const ownerless = release(plain.string(), std::nullopt, LeaseMode::Worktree, root);
    ASSERT_FALSE(ownerless);
    EXPECT_EQ(ownerless.error().message, "worktree release requires source repository");

    auto const locked = must_provision(request(LeaseMode::Worktree, repo.path().string()));
    // Git does not remove a locked worktree unless it is forced twice. Release passes the refusal
    // on and leaves the folder; the test looks only for the word "locked" because the rest of the
    // sentence is git's own.
    repo.git({"worktree", "lock", locked.root_path.string()});
    auto const refused = release(locked.root_path.string(), std::nullopt, LeaseMode::Worktree, root);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("locked"), std::string::npos) << refused.error().message;
    EXPECT_TRUE(fs::exists(locked.root_path));

    auto const lease = [](std::string id, std::optional<std::string> root_path) {
        WorkspaceLease made;
        made.id = std::move(id);
        made.run_id = kRunId;
        made.mode = LeaseMode::Worktree;
        made.root_path = std::move(root_path);
        return made;
    };
    // l1 is still locked, l2 has no folder and is passed over without a failure, and l3 has no
    // owner. Three leases thus give two failures in lease order, and the failure of l1 does not
    // stop the work on l3.
    auto const leases = std::vector<WorkspaceLease>{lease("l1", locked.root_path.string()), lease("l2", std::nullopt),
                                                    lease("l3", plain.string())};
    auto const failures = release_run_workspaces(leases, std::nullopt, root).failures;
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].lease_id, "l1");
    EXPECT_EQ(failures[1], (ReleaseFailure{"l3", "worktree release requires source repository"}));
}

TEST_F(Workspaces, ReleaseSucceedsWhenGitFailsButTheFolderIsGone) {
    auto const made = must_provision(request(LeaseMode::Worktree, repo.path().string()));
    // In the removal call $4 is the worktree's folder. The script deletes it and then exits with
    // 1, and release goes by the missing folder and not by git's exit status.
    use_fake_git("if [ \"$1\" = worktree ] && [ \"$2\" = remove ]; then rm -rf \"$4\"; echo no >&2; exit 1; fi");
    EXPECT_TRUE(release(made.root_path.string(), std::nullopt, LeaseMode::Worktree, root));
    EXPECT_FALSE(fs::exists(made.root_path));
}

TEST(WorkspaceNames, SlugSuffixAndWarning) {
    struct SlugCase {
        std::string title;
        std::string slug;
    };
    // Runs of other characters become one dash, and dashes at the ends go. Each non-ASCII letter
    // counts as such a character, hence berpr-fung. The limit is 40: 39 letters plus a dash would
    // fill it, and the trailing dash is then dropped, leaving 39. A title with nothing usable
    // becomes "task". The split literal keeps the hex escapes from swallowing the letters b and f
    // that follow them.
    for (auto const& c : std::vector<SlugCase>{
             {"Fix the Login Form!!", "fix-the-login-form"},
             {" \xC3\x9C"
              "berpr\xC3\xBC"
              "fung ",
              "berpr-fung"},
             {"!!! ...", "task"},
             {"", "task"},
             {"fix-login", "fix-login"},
             {std::string(39, 'a') + " bcdefghijklmnopqrstuvwxyz", std::string(39, 'a')},
             {std::string(60, 'b'), std::string(40, 'b')},
         }) {
        EXPECT_EQ(slugify(c.title), c.slug) << c.title;
    }
    // Suffix 0 means the name itself, so the first attempt and the later ones can come from the
    // same function.
    EXPECT_EQ(with_suffix("/w/1a2b3c4d/fix-login", 0), fs::path("/w/1a2b3c4d/fix-login"));
    EXPECT_EQ(with_suffix("/w/1a2b3c4d/fix-login", 2), fs::path("/w/1a2b3c4d/fix-login-2"));

    // Lines of nothing but white space are not counted, a last line without a newline is, and a
    // carriage return adds no extra line. The noun is singular for exactly one file.
    EXPECT_EQ(warning_for_status(""), std::nullopt);
    EXPECT_EQ(warning_for_status("\n  \n"), std::nullopt);
    EXPECT_EQ(warning_for_status(" M a"), "source repository has 1 uncommitted file");
    EXPECT_EQ(warning_for_status(" M a\r\n?? b\n"), "source repository has 2 uncommitted files");
}

}  // namespace
}  // namespace tavro::runs::test
