#include "workers/project_context.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/git_guard.hpp"
#include "core/process.hpp"
#include "support/temp_app_data.hpp"
#include "workers/git_output.hpp"

namespace tavro::chat_model_worker {
namespace {

namespace fs = std::filesystem;

// Real git in a temporary repository, under the test's own HOME so no user configuration applies.
class ProjectContextTest : public testing::Test {
protected:
    // m_repo is built from m_home, so m_home must stay declared first. The folder is no repository
    // until a test runs git init, which the test without a .git entry relies on.
    ProjectContextTest() : m_repo(m_home.root() / "repo") { fs::create_directories(m_repo); }

    // A failed command is reported but does not stop the test, and its captured output, possibly
    // empty, is returned.
    std::string git(std::vector<std::string> args) {
        SpawnOptions spawn;
        spawn.program = "git";
        // The temporary home has no git configuration, so the branch name and the identity that
        // commits need are given here. They are options of git itself and must come before the
        // subcommand in args.
        spawn.args = {"-c", "init.defaultBranch=main", "-c", "user.name=Test", "-c", "user.email=test@example.com"};
        spawn.args.insert(spawn.args.end(), args.begin(), args.end());
        spawn.environment = Environment::current();
        spawn.working_directory = m_repo;
        auto ran = run_and_capture(std::move(spawn));
        EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->stderr_text : ran.error().message);
        return ran ? ran->stdout_text : std::string();
    }

    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the next command reads it. An existing file is replaced.
    void write(fs::path const& path, std::string const& text) { std::ofstream(path) << text; }

    void three_commits() {
        git({"init", "-q"});
        for (char const* name : {"one", "two", "three"}) {
            write(m_repo / name, name);
            git({"add", name});
            git({"commit", "-q", "-m", std::string("add ") + name});
        }
    }

    // Scripts go beside the repository and not into it, or status would count them as untracked
    // files.
    fs::path script(std::string const& name, std::string const& body) {
        auto const path = m_home.root() / name;
        write(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }

    test::TempAppData m_home;
    fs::path m_repo;
};

TEST_F(ProjectContextTest, CleanRepositoryOnMainWithThreeCommits) {
    three_commits();
    auto const log = git({"log", "--oneline", "-5"});
    auto const context = project_context(m_repo.string());
    ASSERT_TRUE(context);
    // git ends its log with a line feed and the context does not, so it is removed before the two
    // are compared. Three commits then have two line feeds between them.
    std::string commits = log;
    while (!commits.empty() && commits.back() == '\n')
        commits.pop_back();
    EXPECT_EQ(*context,
              "Project: " + m_repo.string() + "\nBranch: main\nWorking tree: clean\nRecent commits:\n" + commits);
    EXPECT_NE(commits.find("add three"), std::string::npos);
    EXPECT_EQ(std::count(commits.begin(), commits.end(), '\n'), 2);
}

TEST_F(ProjectContextTest, DirtyTreeCountsChangedFiles) {
    three_commits();
    write(m_repo / "one", "changed");
    write(m_repo / "new", "untracked");
    auto const context = project_context(m_repo.string());
    ASSERT_TRUE(context);
    // One changed tracked file and one untracked file make 2, so untracked files count as well.
    EXPECT_NE(context->find("\nUncommitted changes: 2 files\n"), std::string::npos) << *context;
    EXPECT_EQ(context->find("Working tree: clean"), std::string::npos);
}

TEST_F(ProjectContextTest, NoGitEntryGivesNothingAndRunsNoGit) {
    auto const marker = m_home.root() / "ran";
    auto const fake = script("git", "touch '" + marker.string() + "'\necho main\n");
    EXPECT_FALSE(project_context(m_repo.string(), {.embedded_path = m_home.root().string(),
                                                   .search_path = std::nullopt,
                                                   .time_limit = std::chrono::milliseconds(10'000)}));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProjectContextTest, GitMissingFromThePathGivesNothing) {
    three_commits();
    // The repository is real, but the only folder on the search path is empty, so no git can be
    // found there and the whole context is left out.
    auto const empty = m_home.root() / "empty-bin";
    fs::create_directories(empty);
    EXPECT_FALSE(project_context(
        m_repo.string(),
        {.embedded_path = "", .search_path = empty.string(), .time_limit = std::chrono::milliseconds(10'000)}));
}

TEST_F(ProjectContextTest, RepositoryFsmonitorHookNeverRuns) {
    three_commits();
    auto const marker = m_home.root() / "fsmonitor-ran";
    auto const hook = script("fsmonitor-hook", "touch '" + marker.string() + "'\n");
    // With this setting a plain git status runs the hook to ask which files changed. The change to
    // "one" must still be found without it.
    git({"config", "core.fsmonitor", hook.string()});
    write(m_repo / "one", "changed");
    auto const context = project_context(m_repo.string());
    ASSERT_TRUE(context);
    EXPECT_NE(context->find("Uncommitted changes: 1 files"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker));
}

// A tracked file touched (stat data changed, content not) makes status hash it through the driver
// that .gitattributes names; a second file really changes.
struct FilterDriverCase {
    char const* label;
    std::vector<std::pair<std::string, std::string>> settings;  // key under filter.<driver>., value
};
// GoogleTest finds this by argument-dependent lookup and prints the label where it would otherwise
// dump the value.
void PrintTo(FilterDriverCase const& c, std::ostream* out) { *out << c.label; }

class RepositoryFilters : public ProjectContextTest, public testing::WithParamInterface<FilterDriverCase> {};

TEST_P(RepositoryFilters, NeverRunAndTheRealChangeStillCounts) {
    three_commits();
    auto const marker = m_home.root() / "filter-ran";
    auto const driver = script("filter-driver", "touch '" + marker.string() + "'\nexec cat\n");
    // Applies to every file, and the driver's name has a dot and a capital in it, so a parser that
    // splits at each dot or changes case would miss it. No driver is configured yet while this is
    // committed, so the commit runs none.
    write(m_repo / ".gitattributes", "* filter=Mark.er\n");
    git({"add", ".gitattributes"});
    git({"commit", "-q", "-m", "attributes"});
    for (auto const& [key, value] : GetParam().settings) {
        // "DRIVER" in a case stands for the path of the marker script, which is known only once
        // the fixture exists.
        auto const text = value == "DRIVER" ? driver.string() : value;
        git({"config", "filter.Mark.er." + key, text});
    }
    fs::remove(marker);
    // The new time no longer matches the index, so status must read "one" again, and that is when
    // git would call the driver. Its content is the same, so only "two" counts.
    fs::last_write_time(m_repo / "one", fs::file_time_type::clock::now() + std::chrono::hours(1));
    write(m_repo / "two", "changed");
    // The call leaves the index as it was, so "one" still looks touched in the second turn and the
    // driver would get another chance to run.
    for (int turn = 0; turn < 2; ++turn) {
        auto const context = project_context(m_repo.string());
        ASSERT_TRUE(context);
        EXPECT_NE(context->find("Uncommitted changes: 1 files"), std::string::npos) << *context;
    }
    EXPECT_FALSE(fs::exists(marker));
}

// The case with required set matters because git treats a required filter without a command as an
// error. Blanking clean alone would make status fail, so required has to be switched off with it.
INSTANTIATE_TEST_SUITE_P(Drivers, RepositoryFilters,
                         testing::Values(FilterDriverCase{"clean", {{"clean", "DRIVER"}, {"smudge", "cat"}}},
                                         FilterDriverCase{"required_clean",
                                                          {{"clean", "DRIVER"}, {"required", "true"}}},
                                         // A long-running process that never answers the
                                         // handshake: git would fail or wait on it.
                                         FilterDriverCase{"process", {{"process", "DRIVER"}}}),
                         [](auto const& info) { return std::string(info.param.label); });

// A driver named with an "=" cannot be switched off by -c (git reads its key up to the first "=");
// the settings travel as GIT_CONFIG_KEY_n, which takes any name.
TEST_F(ProjectContextTest, FilterDriverNamedWithAnEqualsSignIsNeverRun) {
    three_commits();
    auto const marker = m_home.root() / "filter-ran";
    auto const driver = script("filter-driver", "touch '" + marker.string() + "'\nexec cat\n");
    write(m_repo / ".gitattributes", "* filter=a=b\n");
    git({"add", ".gitattributes"});
    git({"commit", "-q", "-m", "attributes"});
    // As an argument of git config the key is separate from its value, so the name a=b can be
    // stored without trouble.
    git({"config", "filter.a=b.clean", driver.string()});
    fs::remove(marker);
    fs::last_write_time(m_repo / "one", fs::file_time_type::clock::now() + std::chrono::hours(1));
    auto const context = project_context(m_repo.string());
    ASSERT_TRUE(context);
    EXPECT_NE(context->find("Working tree: clean"), std::string::npos) << *context;
    EXPECT_NE(context->find("Recent commits:"), std::string::npos) << *context;
    EXPECT_FALSE(fs::exists(marker));
}

// A listing of filter drivers longer than the capture would leave the drivers past the cut on: the
// status is left out, and nothing planted runs.
TEST_F(ProjectContextTest, FilterListingPastTheCapGivesNoStatusAndRunsNoDriver) {
    three_commits();
    auto const marker = m_home.root() / "filter-ran";
    auto const driver = script("filter-driver", "touch '" + marker.string() + "'\nexec cat\n");
    {
        // Written straight into the file rather than by one git call for each key. The block
        // closes the stream, so all of it is on disk before project_context reads the
        // configuration.
        std::ofstream config(m_repo / ".git" / "config", std::ios::app);
        // One driver with many keys: a long listing, few settings.
        config << "[filter \"pad\"]\n";
        // Each key is listed as filter.pad.k<i>; with a separator for each, the names alone make
        // about 1.2 MB.
        for (int i = 0; i < 70000; ++i)
            config << "\tk" << i << " = v\n";
        // Listed last, past the cut, and the one the attributes pick.
        config << "[filter \"zzz\"]\n\tclean = " << driver.string() << "\n";
    }
    write(m_repo / ".gitattributes", "* filter=zzz\n");
    fs::last_write_time(m_repo / "one", fs::file_time_type::clock::now() + std::chrono::hours(1));
    auto const context = project_context(m_repo.string());
    ASSERT_TRUE(context);
    // Neither line about the tree may appear: a cut listing must not be reported as clean. The
    // commits do not depend on it and stay.
    EXPECT_EQ(context->find("Uncommitted changes"), std::string::npos) << *context;
    EXPECT_EQ(context->find("Working tree"), std::string::npos) << *context;
    EXPECT_NE(context->find("Recent commits:"), std::string::npos) << *context;
    EXPECT_FALSE(fs::exists(marker));
}

TEST(GitOutput, FilterDriversAreBetweenTheFirstAndLastDot) {
    using namespace std::string_literals;
    using Settings = std::vector<git_guard::Setting>;
    // The s suffix keeps the zero bytes, where a plain literal would end at the first one.
    // "filter..x" has an empty name and "filter.x" has only one dot, so neither yields a driver.
    EXPECT_EQ(git_guard::filter_driver_names("filter.lfs.clean\0filter.Mark.er.smudge\0filter..x\0filter.x\0"s),
              (std::set<std::string>{"Mark.er", "lfs"}));
    // One listed key is enough to blank all four settings of its driver. required becomes false
    // because git would otherwise fail on the filter that is now empty.
    EXPECT_EQ(git_guard::filter_blanking_settings("filter.lfs.process\0"s),
              (Settings{{"filter.lfs.clean", ""},
                        {"filter.lfs.smudge", ""},
                        {"filter.lfs.process", ""},
                        {"filter.lfs.required", "false"}}));
    EXPECT_EQ(git_guard::filter_blanking_settings("filter.a=b.clean\0"s).front(),
              (git_guard::Setting{"filter.a=b.clean", ""}));
}

TEST_F(ProjectContextTest, SubmodulesAreNotEntered) {
    three_commits();
    auto const sub = m_home.root() / "sub";
    fs::create_directories(sub);
    auto const marker = m_home.root() / "filter-ran";
    auto const driver = script("filter-driver", "touch '" + marker.string() + "'\nexec cat\n");
    {
        // git() works in m_repo, so the field points at the other folder while that repository is
        // made, and is put back before the submodule is added.
        auto const saved = m_repo;
        m_repo = sub;
        git({"init", "-q"});
        write(sub / ".gitattributes", "* filter=mark\n");
        write(sub / "f", "f");
        git({"add", "."});
        git({"commit", "-q", "-m", "sub"});
        m_repo = saved;
    }
    // git refuses local paths as submodule sources by default, so the file protocol is allowed for
    // this one command.
    git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "sub"});
    git({"commit", "-q", "-m", "submodule"});
    auto const inner = m_repo / "sub";
    // The driver is set in the submodule's own configuration, which a listing made in the outer
    // repository does not show. Blanking by name would not reach it, so status must stay out of
    // the submodule.
    git({"-C", inner.string(), "config", "filter.mark.clean", driver.string()});
    fs::remove(marker);
    fs::last_write_time(inner / "f", fs::file_time_type::clock::now() + std::chrono::hours(1));
    auto const context = project_context(m_repo.string());
    ASSERT_TRUE(context);
    EXPECT_NE(context->find("Working tree: clean"), std::string::npos) << *context;
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProjectContextTest, StatusLeavesTheIndexUntouched) {
    three_commits();
    // A touched file makes a plain status refresh and rewrite the index; optional locks off forbid it.
    auto const index = m_repo / ".git" / "index";
    auto const before = fs::last_write_time(index);
    fs::last_write_time(m_repo / "one", fs::file_time_type::clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(project_context(m_repo.string()));
    // A rewritten index would carry a new time, so an equal one shows that the file was left
    // alone.
    EXPECT_EQ(fs::last_write_time(index), before);
}

TEST_F(ProjectContextTest, HangingGitIsCutOffAndGivesNoLine) {
    three_commits();
    // Answers the branch at once and hangs on the others.
    auto const fake = script("git", "case \"$1\" in rev-parse) echo topic ;; *) exec sleep 600 ;; esac\n");
    auto const context = project_context(m_repo.string(), {.embedded_path = m_home.root().string(),
                                                           .search_path = std::nullopt,
                                                           .time_limit = std::chrono::milliseconds(300)});
    ASSERT_TRUE(context);
    EXPECT_EQ(*context, "Project: " + m_repo.string() + "\nBranch: topic");
}

TEST(ResolveCommandInEmbeddedPath, Cases) {
    test::TempAppData home;
    auto const first = home.root() / "a";
    auto const second = home.root() / "b";
    fs::create_directories(first);
    fs::create_directories(second);
    // Only the second folder has the file, so the lookup has to go on past the first. The file is
    // empty and not executable, and its presence is enough.
    std::ofstream(second / "git") << "";
    std::string const path = first.string() + ":" + second.string();
    EXPECT_EQ(resolve_command_in_embedded_path("git", path), (second / "git").string());
    EXPECT_EQ(resolve_command_in_embedded_path("git", ""), "git");
    // A name found in neither folder comes back unchanged, and so does one with a slash in it,
    // even though git itself is on the path.
    EXPECT_EQ(resolve_command_in_embedded_path("node", path), "node");
    EXPECT_EQ(resolve_command_in_embedded_path("/usr/bin/git", path), "/usr/bin/git");
    EXPECT_EQ(resolve_command_in_embedded_path("bin/git", path), "bin/git");
}

}  // namespace
}  // namespace tavro::chat_model_worker
