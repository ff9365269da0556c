// The git guard on real repositories: programs a repository names (hooks, filters, submodules)
// planted to write a canary, then every git path of the run workspaces and agent worktrees run over
// them. None may write the canary; the answers stay what they are without the plant.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/git_guard.hpp"
#include "core/spawn_env.hpp"
#include "runs/agent_worktree.hpp"
#include "runs/workspace.hpp"
#include "runs/worktree_housekeeping.hpp"
#include "support/git_repository.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

namespace fs = std::filesystem;
using ::tavro::test::fixture_git;
using ::tavro::test::GitRepository;

constexpr char kGuardConversation[] = "4f6a9c21-7d1e-4b2a-9c3d-5e6f7a8b9c0d";
constexpr char kUnnamedConversation[] = "5e6f7a8b-7d1e-4b2a-9c3d-5e6f7a8b9c0d";

void write_file(fs::path const& file, std::string const& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

void write_program(fs::path const& file, std::string const& body) {
    write_file(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Touched, not changed: a status hashes the file again, through the filter its attributes pick.
void touch_later(fs::path const& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
}

class GitGuard : public testing::Test {
public:
    void SetUp() override {
        reset_embedded_path_for_testing();
        repo.write("README.md", "committed\n");
        repo.write("src/app.txt", "one\n");
        repo.commit("first");
        write_program(planted, ": >> '" + canary.string() + "'\nexec cat\n");
    }
    void TearDown() override { reset_embedded_path_for_testing(); }

    ProvisionRequest worktree_request() const {
        return ProvisionRequest{.run_id = "1a2b3c4d-0000-4000-8000-000000000000",
                                .task_id = "task-1",
                                .task_slug = "Fix login",
                                .workspaces_root = home.root() / "run-workspaces",
                                .source_path = repo.path().string(),
                                .setup_script = std::nullopt,
                                .mode = LeaseMode::Worktree};
    }

    // A filter named `canary` on every file, its `key` the planted program.
    void plant_filter(std::string const& key) {
        repo.write(".gitattributes", "* filter=canary\n");
        repo.commit("attributes");
        repo.git({"config", "filter.canary." + key, planted.string()});
        if (key == "clean") repo.git({"config", "filter.canary.required", "true"});
    }

    // Every git path over the planted repository: the run's worktree, then an agent worktree made,
    // inspected after a touch and removed.
    void run_every_path() {
        touch_later(repo.path() / "README.md");
        auto made = provision(worktree_request());
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ(made->root_path, home.root() / "run-workspaces" / "1a2b3c4d" / "fix-login");
        EXPECT_EQ(fixture_git(made->root_path, {"show", "HEAD:README.md"}), "committed");
        EXPECT_EQ(made->uncommitted_warning, std::nullopt);

        // A second one released: its worktree and branch go (a ref deleted, the branch checked).
        auto request = worktree_request();
        request.task_slug = "Released";
        auto released_one = provision(request);
        ASSERT_TRUE(released_one) << released_one.error().display();
        auto released = release(released_one->root_path.string(), std::nullopt, LeaseMode::Worktree,
                                home.root() / "run-workspaces");
        ASSERT_TRUE(released) << released.error().message;
        EXPECT_EQ(released->kept_branch, std::nullopt);
        EXPECT_FALSE(repo.has_branch("tavro/1a2b3c4d/released"));

        auto lease = provision_agent_worktree(repo.path().string(), std::nullopt, kGuardConversation);
        ASSERT_TRUE(lease) << lease.error().display();
        touch_later(lease->root_path / "README.md");
        auto inspected = inspect_agent_worktree(lease->root_path);
        ASSERT_TRUE(inspected) << inspected.error().message;
        EXPECT_EQ(*inspected,
                  (AgentWorktreeInspection{.branch_name = "feature/agent-4f6a9c21", .exists = true, .dirty = false}));
        auto removed = remove_clean_agent_worktree(lease->root_path);
        ASSERT_TRUE(removed) << removed.error().message;
        EXPECT_FALSE(removed->exists);
        EXPECT_FALSE(fs::exists(lease->root_path));

        // One no conversation names, swept at start-up with its branch.
        auto unnamed = provision_agent_worktree(repo.path().string(), std::nullopt, kUnnamedConversation);
        ASSERT_TRUE(unnamed) << unnamed.error().display();
        touch_later(unnamed->root_path / "README.md");
        auto const later = now_ms() + kUnnamedWorktreeGraceMs + 60'000;
        auto const swept = sweep_unnamed_agent_worktrees(
            AgentConversationNames{.repositories = {repo.path().string()}, .working_folders = {}}, later,
            kUnnamedWorktreeGraceMs);
        ASSERT_EQ(swept.size(), 1u);
        EXPECT_EQ(swept[0].kept_reason, std::nullopt);
        EXPECT_EQ(swept[0].branch, "feature/agent-5e6f7a8b");
        EXPECT_FALSE(fs::exists(unnamed->root_path));
    }

    ::tavro::test::TempAppData home;
    GitRepository repo = GitRepository::init(home.root() / "r");
    fs::path canary = home.root() / "canary";
    fs::path planted = home.root() / "planted";
};

struct PlantCase {
    char const* label;
    std::function<void(GitGuard&)> plant;
};
void PrintTo(PlantCase const& c, std::ostream* out) { *out << c.label; }

class PlantedPrograms : public GitGuard, public testing::WithParamInterface<PlantCase> {
public:
    void plant_hook(fs::path const& folder) {
        write_program(folder / "post-checkout", ": >> '" + canary.string() + "'\n");
        write_program(folder / "reference-transaction", ": >> '" + canary.string() + "'\n");
    }
    void plant_submodule() {
        auto const inner = GitRepository::init(home.root() / "inner");
        inner.write("f.txt", "f\n");
        inner.write(".gitattributes", "* filter=canary\n");
        inner.commit("inner");
        repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.path().string(), "sub"});
        repo.commit("submodule");
        fixture_git(repo.path() / "sub", {"config", "filter.canary.clean", planted.string()});
        repo.git({"config", "submodule.recurse", "true"});
        touch_later(repo.path() / "sub" / "f.txt");
    }
};

TEST_P(PlantedPrograms, StartNothingAndChangeNoAnswer) {
    GetParam().plant(*this);
    run_every_path();
    EXPECT_FALSE(fs::exists(canary)) << "a planted program ran";
    EXPECT_EQ(repo.status(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlantedPrograms,
    testing::Values(
        PlantCase{"hooks_folder",
                  [](GitGuard& t) { static_cast<PlantedPrograms&>(t).plant_hook(t.repo.path() / ".git" / "hooks"); }},
        PlantCase{"hooks_path_in_config",
                  [](GitGuard& t) {
                      auto const folder = t.home.root() / "hooks";
                      static_cast<PlantedPrograms&>(t).plant_hook(folder);
                      t.repo.git({"config", "core.hooksPath", folder.string()});
                  }},
        PlantCase{"clean_filter", [](GitGuard& t) { t.plant_filter("clean"); }},
        PlantCase{"smudge_filter", [](GitGuard& t) { t.plant_filter("smudge"); }},
        PlantCase{"process_filter", [](GitGuard& t) { t.plant_filter("process"); }},
        PlantCase{"submodule_recurse", [](GitGuard& t) { static_cast<PlantedPrograms&>(t).plant_submodule(); }}),
    [](auto const& info) { return std::string(info.param.label); });

// Our own GIT_DIR and GIT_WORK_TREE naming another repository send no git there.
TEST_F(GitGuard, OurGitVariablesChangeNothing) {
    auto const other = GitRepository::init(home.root() / "other");
    other.write("other.txt", "other\n");
    other.commit("other");
    ::setenv("GIT_DIR", (other.path() / ".git").c_str(), 1);
    ::setenv("GIT_WORK_TREE", other.path().c_str(), 1);
    run_every_path();
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
    EXPECT_TRUE(repo.has_branch("tavro/1a2b3c4d/fix-login"));
    EXPECT_FALSE(other.has_branch("tavro/1a2b3c4d/fix-login"));
    EXPECT_FALSE(other.has_branch("feature/agent-4f6a9c21"));
    EXPECT_EQ(other.status(), "");
}

// An agent rewrites its worktree's ".git" to name a git folder it made: every call refuses the
// worktree before any status runs there.
TEST_F(GitGuard, AnAgentWorktreeNamingAGitFolderElsewhereIsRefused) {
    auto lease = provision_agent_worktree(repo.path().string(), std::nullopt, kGuardConversation);
    ASSERT_TRUE(lease) << lease.error().display();
    auto const root = lease->root_path;
    auto const evil = GitRepository::init(home.root() / "evil");
    evil.write("README.md", "committed\n");
    evil.commit("evil");
    fs::create_directories(evil.path() / ".worktrees");
    evil.git({"config", "filter.canary.clean", planted.string()});
    evil.git({"config", "filter.canary.required", "true"});
    write_file(root / ".gitattributes", "* filter=canary\n");
    touch_later(root / "README.md");

    // A git folder elsewhere, and one made inside the worktree that names the real repository's
    // common folder (so git reports the right owner).
    auto const inside = root / "made-git";
    auto const real_git_dir = repo.path() / ".git" / "worktrees" / "agent-4f6a9c21";
    fs::create_directories(inside);
    for (char const* name : {"HEAD", "commondir", "gitdir"})
        fs::copy_file(real_git_dir / name, inside / name);
    write_file(inside / "commondir", (repo.path() / ".git").string() + "\n");
    fs::copy_file(real_git_dir / "index", inside / "index");

    for (auto const& target : {evil.path() / ".git", inside}) {
        write_file(root / ".git", "gitdir: " + target.string() + "\n");
        auto inspected = inspect_agent_worktree(root);
        ASSERT_FALSE(inspected) << target;
        EXPECT_EQ(inspected.error().message,
                  "refusing to manage a worktree outside the repository .worktrees directory");
        auto removed = remove_clean_agent_worktree(root);
        ASSERT_FALSE(removed) << target;
        EXPECT_TRUE(fs::exists(root / "README.md"));
    }
    EXPECT_FALSE(fs::exists(canary)) << "a planted program ran";
}

// A driver the listing never saw (written after it, say) still starts nothing: a pinned git may
// execute only itself and its own helpers.
TEST_F(GitGuard, APinnedGitExecutesNothingElse) {
    if (!git_guard::execution_pinned()) GTEST_SKIP() << "this kernel has no Landlock";
    plant_filter("clean");
    touch_later(repo.path() / "README.md");
    SpawnOptions options;
    options.program = "git";
    options.args = {"status", "--porcelain"};
    options.working_directory = repo.path();
    options.environment = git_guard::guarded_environment(Environment::current());
    auto ran = git_guard::run_and_capture(std::move(options));
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_FALSE(fs::exists(canary)) << "the unblanked driver ran";
    // The same git unguarded does run it: the plant works.
    touch_later(repo.path() / "README.md");
    (void)repo.status();
    EXPECT_TRUE(fs::exists(canary));
}

}  // namespace
}  // namespace tavro::runs::test
