#include "memory/claude_projects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_app_data.hpp"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

TEST(ClaudeProjects, FolderNamesTable) {
    struct NameCase {
        char const* path;
        char const* name;
    };
    NameCase const cases[] = {
        {"/no/such/home/ana/src/my_app.web", "-no-such-home-ana-src-my-app-web"},
        {"/", "-"},
        {"/no/such/a  b", "-no-such-a--b"},
        {"C:\\no\\Users\\Ana\\proj", "-C-no-Users-Ana-proj"},
        {"\\\\?\\C:\\no\\proj", "-C-no-proj"},
        {"\\\\?\\unc\\server\\share", "-server-share"},
        {"/no/such/caf\xc3\xa9/\xe4\xb8\xad", "-no-such-caf---"},  // one "-" per character
        {"/no/such/bad\xff", "-no-such-bad-"},
        {"relative/dir", "-relative-dir"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(encode_project_dir(row.path), row.name);
    }
}

TEST(ClaudeProjects, AnExistingLinkIsNamedByItsTarget) {
    test::TempAppData data;
    fs::path const target = data.root() / "real_project";
    fs::create_directories(target);
    fs::create_directory_symlink(target, data.root() / "link");
    std::string const expected = encode_project_dir(fs::canonical(target));
    EXPECT_EQ(encode_project_dir(data.root() / "link"), expected);
    EXPECT_TRUE(expected.ends_with("-real-project"));
}

TEST(ClaudeProjects, RootAndTranscriptPath) {
    test::TempAppData data;
    auto root = claude_projects_root();
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(*root, data.home() / ".claude" / "projects");
    EXPECT_FALSE(fs::exists(*root));  // nothing is created
    EXPECT_EQ(session_jsonl_path("/r", "/no/such/home/ana/p", "abc"), fs::path("/r/-no-such-home-ana-p/abc.jsonl"));
}

}  // namespace
}  // namespace tavro::memory
