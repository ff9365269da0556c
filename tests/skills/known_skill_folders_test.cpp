// Which folders count as skills folders of ours, on temporary folders under a private home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "skills/known_skill_folders.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::skills {
namespace {

namespace fs = std::filesystem;

void known_write(fs::path const& path, std::string const& text = "x\n") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class KnownSkillFolders : public testing::Test {
protected:
    // Resolved, because the tests compare whole paths and a temporary folder may itself be reached
    // through a link.
    fs::path root() const { return fs::canonical(home.root()); }
    // Only the home is resolved: canonical throws on a missing path, and the skills folder does
    // not exist until a test makes it.
    fs::path user() const { return fs::canonical(home.home()) / ".config" / "tavro" / "skills"; }

    test::TempAppData home;
    test::ScopedVariable config_home{"TAVRO_VALIDATION_CONFIG_HOME", std::nullopt};
    test::ScopedVariable claude_home{"TAVRO_VALIDATION_CLAUDE_HOME", std::nullopt};
    // Unlike the two overrides above, this one is set, so the default project lies inside the
    // temporary root. It reads `home`, which must stay declared before it.
    test::ScopedVariable project_dir{"TAVRO_VALIDATION_PROJECT_DIR",
                                     (fs::canonical(home.root()) / "projects").string()};
};

// The lists are compared as vectors, so the order counts too: user, coding agent, authoring, then
// the open project last. Folders that do not exist are left out.
TEST_F(KnownSkillFolders, AreTheExistingUserCodingAgentAuthoringAndOpenProjectFolders) {
    EXPECT_TRUE(known_skills_dirs(std::nullopt).empty()) << "none exists yet";
    fs::create_directories(user());
    fs::create_directories(fs::canonical(home.home()) / ".claude" / "skills");
    fs::create_directories(root() / "projects" / "skills");
    fs::create_directories(root() / "open" / "skills");
    std::vector<fs::path> const three{user(), fs::canonical(home.home()) / ".claude" / "skills",
                                      root() / "projects" / "skills"};
    EXPECT_EQ(known_skills_dirs(std::nullopt), three);
    auto four = three;
    four.push_back(root() / "open" / "skills");
    EXPECT_EQ(known_skills_dirs((root() / "open").string()), four);
    // The open project being the default one adds nothing twice.
    EXPECT_EQ(known_skills_dirs((root() / "projects").string()), three);
}

// What decides is where the path ends up after links and `..` are followed, not how it is spelled.
TEST_F(KnownSkillFolders, AFileCountsOnlyWhenItResolvesBelowOne) {
    known_write(user() / "demo" / "run.sh");
    // The text of this path begins with the text of the skills folder, so a plain prefix
    // comparison would wrongly take it in.
    known_write(user().parent_path() / "skills-old" / "demo" / "run.sh");
    known_write(root() / "tmp" / "demo" / "run.sh");
    // One link leads out of the skills folder and the other leads in: the first must be refused
    // and the second accepted.
    fs::create_symlink(root() / "tmp" / "demo" / "run.sh", user() / "demo" / "out.sh");
    fs::create_symlink(user() / "demo" / "run.sh", root() / "tmp" / "in.sh");

    EXPECT_TRUE(is_file_in_known_skills_dir(user() / "demo" / "run.sh", std::nullopt));
    EXPECT_TRUE(is_file_in_known_skills_dir(root() / "tmp" / "in.sh", std::nullopt));
    EXPECT_TRUE(is_file_in_known_skills_dir(user() / "demo" / ".." / "demo" / "run.sh", std::nullopt));
    EXPECT_FALSE(is_file_in_known_skills_dir(user() / "demo" / "out.sh", std::nullopt));
    EXPECT_FALSE(is_file_in_known_skills_dir(user().parent_path() / "skills-old" / "demo" / "run.sh", std::nullopt));
    EXPECT_FALSE(is_file_in_known_skills_dir(user() / "demo", std::nullopt)) << "a folder is no file";
    EXPECT_FALSE(is_file_in_known_skills_dir(user() / "demo" / "gone.sh", std::nullopt));
}

// Slug and folder have to agree. A nested folder's slug joins the group and the name, so
// group/tool is found as "group-tool" and not as "tool".
TEST_F(KnownSkillFolders, ASkillsFolderIsTheOneItsSlugFinds) {
    known_write(user() / "demo" / "SKILL.md");
    known_write(user() / "group" / "tool" / "SKILL.md");
    known_write(root() / "tmp" / "demo" / "SKILL.md");
    EXPECT_EQ(known_skill_dir_of("demo", user() / "demo", std::nullopt), user() / "demo");
    EXPECT_EQ(known_skill_dir_of("group-tool", user() / "group" / "tool", std::nullopt), user() / "group" / "tool");
    EXPECT_EQ(known_skill_dir_of("demo", root() / "tmp" / "demo", std::nullopt), std::nullopt);
    EXPECT_EQ(known_skill_dir_of("tool", user() / "group" / "tool", std::nullopt), std::nullopt);
    // The slug does find a skill, user/demo, but the folder handed in is another one.
    EXPECT_EQ(known_skill_dir_of("demo", user() / "group", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tavro::skills
