// Skill directories, project configuration and slug lookups on temporary folders, through the
// headless call path where the page calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "skills/skill_paths.hpp"
#include "support/app_services.hpp"
#include "support/scoped_variable.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedVariable;

// Missing parent folders are made first, so a test can name a deep path in one call. Binary mode
// keeps bytes such as "\xff" as given, and the temporary stream is closed at the end of its
// statement, so the text is on disk before a command looks for it.
void paths_write_text(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string instead of an error, so a missing file shows
// up as a failed comparison in the test.
std::string paths_read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs each command by name through one dispatcher, with the services and the temporary home taken
// from the base class. Bases are built before members, so app and home are ready when the members
// below use them.
class SkillPaths : public testing::Test, public test::AppServices {
protected:
    SkillPaths() : test::AppServices(test::kSmallRuntime) {}
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A refused call
    // is therefore recorded as a failure, and the test goes on with whatever value the answer
    // holds.
    json ok(std::string const& name, json const& args = json::object()) {
        auto answer = caller.call(name, args);
        EXPECT_TRUE(answer.resolved()) << name << ": " << answer.json;
        return answer.value();
    }
    // The counterpart of ok() for calls that must fail. An error that is not a plain string comes
    // back as its raw JSON text, so the comparison in the test shows what arrived.
    std::string error(std::string const& name, json const& args) {
        auto answer = caller.call(name, args);
        EXPECT_FALSE(answer.resolved()) << name << ": " << answer.json;
        return answer.value().is_string() ? answer.value().get<std::string>() : answer.json;
    }
    // Resolves links in the temporary folder's path, so expected strings are built from one
    // link-free spelling. The folder must exist, since canonical throws otherwise.
    fs::path root() const { return fs::canonical(home.root()); }

    // The three overrides start without a value, so the tests see the default folders until an
    // inner scope sets one.
    ScopedVariable config_home{"TAVRO_VALIDATION_CONFIG_HOME", std::nullopt};
    ScopedVariable claude_home{"TAVRO_VALIDATION_CLAUDE_HOME", std::nullopt};
    ScopedVariable project_dir{"TAVRO_VALIDATION_PROJECT_DIR", std::nullopt};
    // Must stay above caller, which is built from it.
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(SkillPaths, TheSkillDirectoriesFollowTheirOverridesAndAreCreated) {
    auto const xdg = root() / "xdg";
    ScopedVariable xdg_home("XDG_CONFIG_HOME", xdg.string());
    {
        // A relative override is passed over and the lookup falls back to XDG_CONFIG_HOME, giving
        // xdg/tavro/skills.
        ScopedVariable relative("TAVRO_VALIDATION_CONFIG_HOME", "relative/path");
        EXPECT_EQ(ok("get_tavro_skills_dir"), (xdg / "tavro" / "skills").string());
    }
    // Nothing in the test made this folder, so the lookup itself must have created it.
    EXPECT_TRUE(fs::is_directory(xdg / "tavro" / "skills"));
    {
        ScopedVariable empty("TAVRO_VALIDATION_CONFIG_HOME", "");
        ScopedVariable config("TAVRO_VALIDATION_CONFIG_HOME", (root() / "cfg").string());
        // XDG_CONFIG_HOME is still set here, so this also shows that an absolute override wins
        // over it.
        EXPECT_EQ(ok("get_tavro_skills_dir"), (root() / "cfg" / "tavro" / "skills").string());
    }
    {
        // This override stands for the .claude folder itself: only "skills" is added, giving
        // c/skills and not c/.claude/skills.
        ScopedVariable claude("TAVRO_VALIDATION_CLAUDE_HOME", (root() / "c").string());
        EXPECT_EQ(ok("get_claude_skills_dir"), (root() / "c" / "skills").string());
    }
    EXPECT_EQ(ok("get_claude_skills_dir"), (home.home() / ".claude" / "skills").string());

    // Without a Documents folder the default project is home/Tavro. Once Documents exists the next
    // call answers Documents/Tavro, so the choice has to be made again on each call and not
    // remembered.
    fs::remove_all(home.home() / "Documents");
    EXPECT_EQ(ok("get_default_project_dir"), (home.home() / "Tavro").string());
    fs::create_directories(home.home() / "Documents");
    EXPECT_EQ(ok("get_tavro_skill_authoring_dir"), (home.home() / "Documents" / "Tavro" / "skills").string());
    EXPECT_TRUE(fs::is_directory(home.home() / "Documents" / "Tavro" / "skills"));
    {
        // The project override is used as it stands, with no "Tavro" added, and the authoring
        // folder is its "skills" child.
        ScopedVariable project("TAVRO_VALIDATION_PROJECT_DIR", (root() / "p").string());
        EXPECT_EQ(ok("get_default_project_dir"), (root() / "p").string());
        EXPECT_EQ(ok("get_tavro_skill_authoring_dir"), (root() / "p" / "skills").string());
    }
    // A file in the folder's place is returned all the same.
    paths_write_text(root() / "taken" / "tavro" / "skills", "x");
    ScopedVariable taken("TAVRO_VALIDATION_CONFIG_HOME", (root() / "taken").string());
    EXPECT_EQ(ok("get_tavro_skills_dir"), (root() / "taken" / "tavro" / "skills").string());
}

TEST_F(SkillPaths, ProjectConfigIsWrittenSortedAndReadBackUnchanged) {
    auto const project = root() / "project";
    fs::create_directories(project);
    // A project without a config file is a normal state: reading gives null, and clearing succeeds
    // with nothing to remove.
    EXPECT_EQ(ok("read_project_config", {{"projectRoot", project.string()}}), nullptr);
    EXPECT_EQ(ok("clear_project_config", {{"projectRoot", project.string()}}), nullptr);

    // The config commands trim the root. Untrimmed, the two leading spaces would make this a
    // relative path, and the file would not turn up under the project below.
    auto const padded = "  " + project.string() + " \n";
    ok("write_project_config", {{"projectRoot", padded}, {"config", R"({"version":1,"skills":{"enabled":[]}})"}});
    // The input has "version" before "skills"; the stored text has sorted keys, an indent of two
    // spaces and a final newline. Reading returns this text itself, not a parsed object.
    std::string const expected = "{\n  \"skills\": {\n    \"enabled\": []\n  },\n  \"version\": 1\n}\n";
    EXPECT_EQ(paths_read_text(project / ".tavro" / "config.json"), expected);
    EXPECT_EQ(ok("read_project_config", {{"projectRoot", project.string()}}), expected);

    // Both arguments are bad here and the JSON error is the one reported, so the config is parsed
    // before the root is checked. The next call keeps the root and repairs the JSON, which brings
    // out the directory error.
    EXPECT_EQ(error("write_project_config", {{"projectRoot", (root() / "missing").string()}, {"config", "{"}}),
              "Invalid config JSON: EOF while parsing an object at line 1 column 1");
    EXPECT_EQ(error("write_project_config", {{"projectRoot", (root() / "missing").string()}, {"config", "{}"}}),
              "Project root is not a directory");
    // Trimming leaves nothing of this root, which has its own message, apart from the one for a
    // path that is no directory.
    EXPECT_EQ(error("read_project_config", {{"projectRoot", "   "}}), "Invalid project root");

    // The byte 0xff cannot occur in UTF-8, so the read fails. A find result of 0 means the message
    // starts with the prefix; the detail after it is left open.
    paths_write_text(project / ".tavro" / "config.json", "\xff");
    EXPECT_EQ(error("read_project_config", {{"projectRoot", project.string()}}).find("Failed to read project config: "),
              0u);
    // Clearing works on a file that cannot be read as text, and removes the file alone: the .tavro
    // folder stays.
    ok("clear_project_config", {{"projectRoot", project.string()}});
    EXPECT_FALSE(fs::exists(project / ".tavro" / "config.json"));
    EXPECT_TRUE(fs::is_directory(project / ".tavro"));
}

TEST_F(SkillPaths, TheClaudeLinkPointsAtTheProjectsOwnSkills) {
    auto const project = root() / "project";
    fs::create_directories(project);
    // The call fails for want of a skills folder, yet .claude exists afterwards, so that folder is
    // made before the search for skills.
    EXPECT_EQ(error("create_skills_symlink", {{"projectRoot", project.string()}}),
              "Could not find a skills directory. Expected " + project.string() + "/skills");
    EXPECT_TRUE(fs::is_directory(project / ".claude"));
    EXPECT_EQ(ok("get_project_skills_dir", {{"projectRoot", project.string()}}), nullptr);

    fs::create_directories(project / "skills");
    // The second round meets the link left by the first and must succeed with the same target.
    for (int round = 0; round < 2; ++round) {
        ok("create_skills_symlink", {{"projectRoot", project.string()}});
        // The target is relative to .claude, so "../skills" leads to project/skills and still
        // holds if the whole project is moved.
        EXPECT_EQ(fs::read_symlink(project / ".claude" / "skills"), fs::path("../skills"));
    }
    EXPECT_EQ(ok("get_project_skills_dir", {{"projectRoot", project.string()}}), (project / "skills").string());
    EXPECT_EQ(ok("get_project_skills_dir", {{"projectRoot", nullptr}}), nullptr);
    // Unlike the config commands, this one does not trim: the leading space makes the path
    // relative, and no such directory exists.
    EXPECT_EQ(error("create_skills_symlink", {{"projectRoot", " " + project.string()}}),
              "Project root is not a directory");

    // The link has to go first. While it leads to an existing directory, create_directories would
    // accept it and make nothing.
    fs::remove(project / ".claude" / "skills");
    fs::create_directories(project / ".claude" / "skills");
    EXPECT_EQ(error("create_skills_symlink", {{"projectRoot", project.string()}}),
              ".claude/skills exists but is not a symlink. Please remove it manually.");
    // symlink_status does not follow links, so this passes only if the real directory was left in
    // place.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(project / ".claude" / "skills")));
}

TEST(SkillSlugs, AcceptOnlyNamesOfOneEntry) {
    // Only the exact names "." and ".." are refused, so "..." and "a..b" pass, as do "?" and
    // non-ASCII letters.
    for (std::string slug : {"my-skill", "My_Skill?", "...", "a..b", "caf\xc3\xa9"})
        EXPECT_TRUE(skills::validate_skill_slug(slug)) << slug;
    // The no-break space literal is split because "b" is a hex digit and would be read as part of
    // the escape. The last entry gives its length of 3, since a plain literal would end at the
    // zero byte.
    for (std::string slug : std::vector<std::string>{"", ".", "..", "a b", " a", "a ", "a/b", "a\\b", "a\tb",
                                                     "a\xc2\xa0"
                                                     "b",
                                                     "a\x7f", std::string("a\0b", 3)}) {
        auto refused = skills::validate_skill_slug(slug);
        ASSERT_FALSE(refused) << slug;
        // The message repeats the slug untouched, so " a" keeps its space and is not quietly
        // trimmed into a valid name.
        EXPECT_EQ(refused.error().message, "Invalid skill slug: " + slug);
    }
}

TEST(SkillSlugs, FindTopLevelFirstThenOneGroupLevel) {
    test::TempAppData temp;
    auto const dir = temp.root() / "skills";
    // This folder and a/b both answer to "a-b"; the direct child is tried first and wins.
    paths_write_text(dir / "a-b" / "SKILL.md", "top");
    paths_write_text(dir / "a" / "b" / "SKILL.md", "nested");
    paths_write_text(dir / "group" / "one" / "SKILL.md", "nested");
    paths_write_text(dir / "x" / "-y" / "SKILL.md", "odd");
    // The folder a-b-c exists but holds no SKILL.md, so it does not count. The search goes on to
    // the splits: a with b-c is absent, a-b with c is found.
    paths_write_text(dir / "a-b-c" / "x", "no skill file");
    paths_write_text(dir / "a-b" / "c" / "SKILL.md", "second split");

    EXPECT_EQ(skills::resolve_skill_dir_path(dir, "a-b"), dir / "a-b");
    EXPECT_EQ(skills::resolve_skill_dir_path(dir, "group-one"), dir / "group" / "one");
    EXPECT_EQ(skills::resolve_skill_dir_path(dir, "a-b-c"), dir / "a-b" / "c");
    EXPECT_EQ(skills::resolve_skill_file_path(dir, "group-one"), dir / "group" / "one" / "SKILL.md");
    // A group's child may itself start with a hyphen: cutting "x--y" at the first hyphen leaves
    // "x" and "-y".
    EXPECT_EQ(skills::resolve_skill_dir_path(dir, "x--y"), dir / "x" / "-y");
    // A hyphen at either end would leave an empty half. "group/one" is refused although that
    // folder exists and has a SKILL.md, because a slug must be a single name.
    for (std::string slug : {"-group", "group-", "nothing", "", ".", "..", "group/one", "a\\b"})
        EXPECT_EQ(skills::resolve_skill_dir_path(dir, slug), std::nullopt) << slug;
}

}  // namespace
}  // namespace tavro
