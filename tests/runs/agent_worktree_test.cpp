// Agent worktrees on real repositories: names, the lock, sources inside subfolders and linked
// worktrees, the refused symlinked ".worktrees", inspection's containment and the clean-only
// removal, and a root given through a link being handled at its canonical path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/spawn_env.hpp"
#include "runs/agent_worktree.hpp"
#include "support/git_repository.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

namespace fs = std::filesystem;
using ::tavro::test::GitRepository;

// The first eight characters name an unnamed worktree: "agent-4f6a9c21", on branch
// "feature/agent-4f6a9c21".
constexpr char kConversation[] = "4f6a9c21-7d1e-4b2a-9c3d-5e6f7a8b9c0d";

class AgentWorktrees : public testing::Test {
protected:
    // The stored path decides which git is run and belongs to the process, so each test starts
    // without one. The file under src gives the tests a subfolder that git tracks; an empty folder
    // would not be committed.
    void SetUp() override {
        reset_embedded_path_for_testing();
        repo.write("README.md", "committed\n");
        repo.write("src/app.txt", "one\n");
        repo.commit("first");
    }
    void TearDown() override { reset_embedded_path_for_testing(); }

    // Throws on failure because the ASSERT macros need a function returning void; GoogleTest
    // reports the exception, with the error's text, as a failure of the test.
    AgentWorktreeLease must_provision(fs::path const& source, std::optional<std::string> name = std::nullopt,
                                      std::string const& conversation = kConversation) {
        auto made = provision_agent_worktree(source.string(), name, conversation);
        if (!made) throw std::runtime_error(made.error().display());
        return std::move(*made);
    }
    // An unexpected success comes back as text too, so the comparison fails and shows the path
    // that was made.
    std::string provision_error(fs::path const& source, std::optional<std::string> name,
                                std::string const& conversation) {
        auto made = provision_agent_worktree(source.string(), name, conversation);
        if (made) return "provisioned " + made->root_path.string();
        return made.error().display();
    }
    // Gives the bare message, without the category prefix that display() can put in front of a
    // provisioning error.
    static std::string inspect_error(fs::path const& root) {
        auto inspected = inspect_agent_worktree(root);
        if (inspected) return "inspected";
        return inspected.error().message;
    }

    ::tavro::test::TempAppData home;
    // Declared after home, since it is created inside it: members are built in this order and
    // destroyed in reverse.
    GitRepository repo = GitRepository::init(home.root() / "r");
};

TEST_F(AgentWorktrees, ProvisionsFromTheConversationThenFromTheNameWithSuffixes) {
    auto const first = must_provision(repo.path());
    EXPECT_EQ(first.root_path, repo.path() / ".worktrees" / "agent-4f6a9c21");
    EXPECT_EQ(first.base_root, repo.path());
    EXPECT_EQ(first.branch_name, "feature/agent-4f6a9c21");
    EXPECT_EQ(first.name, "agent-4f6a9c21");
    EXPECT_EQ(first.base_revision, repo.head());
    EXPECT_EQ(first.uncommitted_warning, std::nullopt);
    EXPECT_TRUE(fs::exists(first.root_path / "src" / "app.txt"));
    // Comparing the dumped text also fixes the order of the keys and shows that a missing warning
    // is written as null, not left out.
    EXPECT_EQ(to_ordered_json(first).dump(), nlohmann::ordered_json({{"rootPath", first.root_path.string()},
                                                                     {"baseRoot", repo.path().string()},
                                                                     {"branchName", "feature/agent-4f6a9c21"},
                                                                     {"name", "agent-4f6a9c21"},
                                                                     {"baseRevision", repo.head()},
                                                                     {"uncommittedWarning", nullptr}})
                                                 .dump());

    // The name is trimmed, lower-cased and its space turned into a hyphen, giving
    // "refactor-parser".
    auto const named = must_provision(repo.path(), "  Refactor parser ");
    EXPECT_EQ(named.root_path, repo.path() / ".worktrees" / "refactor-parser");
    EXPECT_EQ(named.branch_name, "feature/refactor-parser");
    // The same name once cleaned, so folder and branch both take the suffix "-1" and stay in step.
    auto const again = must_provision(repo.path(), "Refactor parser");
    EXPECT_EQ(again.root_path, repo.path() / ".worktrees" / "refactor-parser-1");
    EXPECT_EQ(again.branch_name, "feature/refactor-parser-1");
    // A name of blanks counts as none and falls back to the conversation. "agent-4f6a9c21" was
    // taken by the first provisioning, hence the suffix.
    EXPECT_EQ(must_provision(repo.path(), "   ").name, "agent-4f6a9c21-1");
    // The user's own checkout has not been switched to any of the new branches.
    EXPECT_EQ(repo.git({"rev-parse", "--abbrev-ref", "HEAD"}), "main");
}

TEST_F(AgentWorktrees, TheWorktreeIsLockedForTheAgentThread) {
    auto const made = must_provision(repo.path());
    auto const listing = repo.git({"worktree", "list", "--porcelain"});
    auto const entry = listing.find("worktree " + made.root_path.string());
    ASSERT_NE(entry, std::string::npos) << listing;
    // The search starts at the agent worktree's entry: the main checkout is listed before it, and
    // a match there would prove nothing.
    EXPECT_NE(listing.find("locked Tavro agent thread", entry), std::string::npos) << listing;
}

TEST_F(AgentWorktrees, SubfolderLinkedAndAgentWorktreeSourcesLandInTheMainRepository) {
    // A source below the root resolves to the repository's root, so the new folder does not land
    // in src/.worktrees.
    auto const from_subfolder = must_provision(repo.path() / "src", "from sub");
    EXPECT_EQ(from_subfolder.root_path, repo.path() / ".worktrees" / "from-sub");
    EXPECT_EQ(from_subfolder.base_root, repo.path());

    auto const linked = home.root() / "linked";
    repo.git({"worktree", "add", linked.string(), "-b", "elsewhere"});
    // The linked worktree lies outside the repository folder, yet the new one goes under the main
    // checkout, which is also reported as the base root.
    auto const from_linked = must_provision(linked, "from linked");
    EXPECT_EQ(from_linked.root_path, repo.path() / ".worktrees" / "from-linked");
    EXPECT_EQ(from_linked.base_root, repo.path());

    // A commit made in an agent worktree is the base of the one forked from it.
    std::ofstream(from_subfolder.root_path / "agent.txt") << "work";
    ::tavro::test::fixture_git(from_subfolder.root_path, {"add", "-A"});
    ::tavro::test::fixture_git(from_subfolder.root_path, {"commit", "--quiet", "-m", "agent work"});
    auto const fork_head = ::tavro::test::fixture_git(from_subfolder.root_path, {"rev-parse", "HEAD"});
    // The new worktree sits beside its source under the main ".worktrees", not nested in it, but
    // starts from the source's HEAD. Taking the main checkout's HEAD would lose agent.txt.
    auto const forked = must_provision(from_subfolder.root_path, "fork");
    EXPECT_EQ(forked.root_path, repo.path() / ".worktrees" / "fork");
    EXPECT_EQ(forked.base_revision, fork_head);
    EXPECT_TRUE(fs::exists(forked.root_path / "agent.txt"));
    EXPECT_EQ(forked.uncommitted_warning, std::nullopt);
}

TEST_F(AgentWorktrees, RefusalsBeforeAnythingIsMade) {
    // Blank ids fail before git: a missing source would otherwise say it is no repository.
    EXPECT_EQ(provision_error(home.root() / "missing", std::nullopt, "  \t"),
              "invalid workspace request: conversation_id must not be empty");
    auto const plain = home.root() / "plain";
    fs::create_directories(plain);
    EXPECT_EQ(provision_error(plain, std::nullopt, kConversation), "source path is not a Git repository");

    auto const outside = home.root() / "outside";
    fs::create_directories(outside);
    // Followed, this link would put the worktree into a folder outside the repository.
    fs::create_directory_symlink(outside, repo.path() / ".worktrees");
    EXPECT_EQ(provision_error(repo.path(), std::nullopt, kConversation),
              "invalid workspace request: the repository .worktrees directory cannot be a symlink");
    // Neither a folder behind the link nor a branch: the refusal comes before git is asked to add
    // anything.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(repo.has_branch("feature/agent-4f6a9c21"));
}

TEST_F(AgentWorktrees, UncommittedFilesInTheSourceGiveTheWarning) {
    repo.write("README.md", "changed\n");
    repo.write("new.txt", "new\n");
    // One changed tracked file and one untracked file make the 2. The warning does not stop the
    // provisioning.
    EXPECT_EQ(must_provision(repo.path()).uncommitted_warning, "source repository has 2 uncommitted files");
}

TEST_F(AgentWorktrees, InspectionKnowsOnlyWorktreesInsideTheWorktreesFolder) {
    // A path that is not there is an answer, not an error, even while ".worktrees" itself does not
    // exist yet.
    auto const gone = inspect_agent_worktree(repo.path() / ".worktrees" / "agent-00000000");
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, (AgentWorktreeInspection{.branch_name = std::nullopt, .exists = false, .dirty = false}));
    EXPECT_EQ(to_ordered_json(*gone).dump(), R"({"exists":false,"dirty":false,"branchName":null})");

    // Without ".worktrees" the failed resolution of that folder answers.
    EXPECT_EQ(inspect_error(repo.path()), "No such file or directory");

    // This also creates ".worktrees", so from here on its resolution succeeds and the containment
    // check gives the answers.
    auto const made = must_provision(repo.path());
    auto const outside = home.root() / "beside";
    // A genuine worktree of the same repository: being known to git is not enough, it must lie
    // below ".worktrees".
    repo.git({"worktree", "add", outside.string(), "-b", "beside"});
    constexpr char kRefused[] = "refusing to manage a worktree outside the repository .worktrees directory";
    EXPECT_EQ(inspect_error(repo.path()), kRefused);
    EXPECT_EQ(inspect_error(outside), kRefused);
    EXPECT_EQ(inspect_error(repo.path() / ".worktrees"), kRefused);
    auto const plain = home.root() / "plain";
    fs::create_directories(plain);
    // Outside any repository there is no ".worktrees" to compare with, so this case has its own
    // message.
    EXPECT_EQ(inspect_error(plain), "the recorded path is not a Git worktree");

    auto const clean = inspect_agent_worktree(made.root_path);
    ASSERT_TRUE(clean);
    EXPECT_EQ(*clean,
              (AgentWorktreeInspection{.branch_name = "feature/agent-4f6a9c21", .exists = true, .dirty = false}));
    // An untracked file is enough to make a worktree dirty, as it would be lost with the folder.
    std::ofstream(made.root_path / "scratch.txt") << "untracked";
    auto const dirty = inspect_agent_worktree(made.root_path);
    ASSERT_TRUE(dirty);
    EXPECT_TRUE(dirty->dirty);
}

TEST_F(AgentWorktrees, RemovalTakesOnlyACleanWorktreeAndKeepsItsBranch) {
    auto const kept = must_provision(repo.path(), "kept");
    std::ofstream(kept.root_path / "untracked.txt") << "mine";
    // Leaving a dirty worktree alone is a success, not an error: callers must look at "exists" to
    // learn whether it was removed.
    auto const left = remove_clean_agent_worktree(kept.root_path);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (AgentWorktreeInspection{.branch_name = "feature/kept", .exists = true, .dirty = true}));
    EXPECT_TRUE(fs::exists(kept.root_path / "untracked.txt"));

    auto const clean = must_provision(repo.path(), "clean");
    // Provisioning locked this worktree, and git refuses a plain removal of a locked one, so it is
    // unlocked on the way.
    auto const removed = remove_clean_agent_worktree(clean.root_path);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, (AgentWorktreeInspection{.branch_name = "feature/clean", .exists = false, .dirty = false}));
    EXPECT_FALSE(fs::exists(clean.root_path));
    // The branch stays so that commits made in the worktree remain reachable after the folder is
    // gone.
    EXPECT_TRUE(repo.has_branch("feature/clean"));
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find(clean.root_path.string()), std::string::npos);

    // The user's checkout is refused, not removed.
    auto const refused = remove_clean_agent_worktree(repo.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "refusing to manage a worktree outside the repository .worktrees directory");
    EXPECT_TRUE(fs::exists(repo.path() / "README.md"));
}

TEST_F(AgentWorktrees, ARootGivenAsALinkIsHandledAtItsCanonicalPath) {
    auto const made = must_provision(repo.path());
    auto const link = home.root() / "link-to-agent";
    fs::create_directory_symlink(made.root_path, link);
    auto const inspected = inspect_agent_worktree(link);
    ASSERT_TRUE(inspected);
    EXPECT_EQ(*inspected,
              (AgentWorktreeInspection{.branch_name = "feature/agent-4f6a9c21", .exists = true, .dirty = false}));
    auto const removed = remove_clean_agent_worktree(link);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(removed->exists);
    EXPECT_FALSE(fs::exists(made.root_path));
    EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("agent-4f6a9c21"), std::string::npos);
    // The link is left behind, now dangling. is_symlink looks at the link itself, where exists
    // would follow it and answer false.
    EXPECT_TRUE(fs::is_symlink(link));

    // A link to the user's checkout is refused at its canonical path.
    auto const to_checkout = home.root() / "link-to-checkout";
    fs::create_directory_symlink(repo.path(), to_checkout);
    EXPECT_EQ(inspect_error(to_checkout), "refusing to manage a worktree outside the repository .worktrees directory");
}

// The link is turned towards a worktree outside ".worktrees" just after the check (when git is
// asked to unlock): the removal still takes the worktree that was checked.
TEST_F(AgentWorktrees, ALinkSwappedAfterTheCheckCannotRedirectTheRemoval) {
    auto const made = must_provision(repo.path());
    auto const beside = home.root() / "beside";
    repo.git({"worktree", "add", beside.string(), "-b", "beside"});
    auto const link = home.root() / "swapped";
    fs::create_directory_symlink(made.root_path, link);
    // Looked up before the stored path changes, as the script has to call the real git by its full
    // path; a bare "git" could find the script again.
    auto const real = find_program_on_path("git", ::getenv("PATH"));
    ASSERT_TRUE(real);
    auto const folder = home.root() / "swapping-git";
    fs::create_directories(folder);
    // Any call containing "worktree unlock" first turns the link, then every call goes on to the
    // real git with its arguments unchanged. The -n matters: without it ln would follow the old
    // link and create a new one inside the agent worktree.
    std::ofstream(folder / "git") << "#!/bin/sh\ncase \"$*\" in *\"worktree unlock\"*) ln -sfn '" << beside.string()
                                  << "' '" << link.string() << "';; esac\nexec " << real->string() << " \"$@\"\n";
    fs::permissions(folder / "git", fs::perms::owner_all);
    ASSERT_TRUE(store_embedded_path(folder.string()));

    auto const removed = remove_clean_agent_worktree(link);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(removed->exists);
    EXPECT_FALSE(fs::exists(made.root_path));
    EXPECT_TRUE(fs::exists(beside / "README.md"));
    // Shows that the swap did happen; without this the test would also pass if the script had
    // never been run.
    EXPECT_EQ(fs::read_symlink(link), beside);
}

// git makes the branch, then fails on the folder (a full disk, an unwritable ".worktrees"): each
// pass would look like a name raced by another job. The passes are bounded and the last add's
// error answers.
TEST_F(AgentWorktrees, AnAddThatKeepsFailingAfterMakingItsBranchEndsInItsError) {
    auto const real = find_program_on_path("git", ::getenv("PATH"));
    ASSERT_TRUE(real);
    auto const folder = home.root() / "failing-git";
    fs::create_directories(folder);
    // Only "worktree add" is intercepted. Arguments eight and nine must be the branch and its
    // starting point in the command the provisioning builds, so a change to the order of its
    // options has to be followed here.
    std::ofstream(folder / "git") << "#!/bin/sh\nif [ \"$1\" = worktree ] && [ \"$2\" = add ]; then " << real->string()
                                  << " branch \"$8\" \"$9\"; echo 'fatal: no room' >&2; exit 128; fi\n"
                                  << "exec " << real->string() << " \"$@\"\n";
    fs::permissions(folder / "git", fs::perms::owner_all);
    ASSERT_TRUE(store_embedded_path(folder.string()));
    auto const error = provision_error(repo.path(), std::nullopt, kConversation);
    EXPECT_TRUE(error.starts_with("Git command failed (git worktree add ")) << error;
    // The first pass uses the plain name and leaves its branch behind, so the next takes "-1", and
    // so on up to "-31": 32 passes in all. The missing "-32" branch below shows that no further
    // one was begun.
    EXPECT_TRUE(error.find("-b feature/agent-4f6a9c21-31 ") != std::string::npos) << error;
    EXPECT_TRUE(error.ends_with("): fatal: no room")) << error;
    EXPECT_FALSE(repo.has_branch("feature/agent-4f6a9c21-32"));
}

// A ".worktrees" that is a file: nothing is made, no branch either.
TEST_F(AgentWorktrees, AWorktreesFileIsAnError) {
    std::ofstream(repo.path() / ".worktrees") << "not a folder";
    auto const error = provision_error(repo.path(), std::nullopt, kConversation);
    EXPECT_TRUE(error.starts_with("workspace filesystem error: ")) << error;
    // The folder is dealt with before git is asked for a branch, so the failure leaves nothing to
    // clean up.
    EXPECT_FALSE(repo.has_branch("feature/agent-4f6a9c21"));
}

}  // namespace
}  // namespace tavro::runs::test
