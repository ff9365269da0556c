/*
 * Checks how a project path becomes the name of its folder under .claude/projects, and how that
 * name leads to transcript paths, session lookups and back from a note to its project. A second
 * group checks the identity of a project: the git origin if there is one, else the identifier kept
 * in .claude/project_id, else a new one that is written there. Tests that touch the disk work in a
 * temporary folder, and those that need a home folder take it from there too. Paths under /no/such
 * do not exist, so they are encoded as written, while an existing path is resolved through its
 * links first.
 */
#include "memory/claude_projects.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/source_checkout.hpp"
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

// Names the pinned Claude Code made (the runtime's session-file test reads the same table): long
// paths cut and hashed, a character beyond the Basic Multilingual Plane as two; and the edge where
// shortening starts.
TEST(ClaudeProjects, NamesAsThePinnedCliMadeThem) {
    std::ifstream in(source_checkout_dir() / "tests/support/claude_project_folder_names.json", std::ios::binary);
    // With exceptions off, a missing or malformed file gives a discarded value, which the next
    // check reports as a plain failure.
    auto const table = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(table.is_discarded());
    // The fixed count keeps the loop from passing on an empty or shortened table.
    ASSERT_EQ(table["names"].size(), 5U);
    for (auto const& row : table["names"]) {
        auto const path = row["path"].get<std::string>();
        SCOPED_TRACE(path);
        EXPECT_EQ(encode_project_dir(path), row["name"].get<std::string>());
    }
    // A name of exactly 200 characters is kept whole; one more and it is cut and hashed.
    std::string const whole = "/no/" + std::string(196, 'x');
    // The path is 4 + 196 = 200 characters, and each one becomes exactly one character of the
    // name.
    EXPECT_EQ(encode_project_dir(whole), "-no-" + std::string(196, 'x'));
    // The first 200 characters are the same for both paths, so only the suffix tells the two names
    // apart.
    EXPECT_EQ(encode_project_dir(whole + "x"), "-no-" + std::string(196, 'x') + "-mz0unb");
}

TEST(ClaudeProjects, AnExistingLinkIsNamedByItsTarget) {
    test::TempAppData data;
    fs::path const target = data.root() / "real_project";
    fs::create_directories(target);
    fs::create_directory_symlink(target, data.root() / "link");
    // The temporary folder may itself be reached through a link, so the expected name comes from
    // the fully resolved target.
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

namespace tavro::memory {
namespace {

// Binary mode keeps line endings exactly as given, which the CRLF case relies on. The stream is a
// temporary and closes at the end of the statement, so the text is on disk when the function
// returns.
void write_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ClaudeProjectIdentity, RemoteFormsTable) {
    struct RemoteCase {
        char const* url;
        char const* normalised;
    };
    // The host is lower-cased, while the path keeps its case. User and password are dropped.
    // Slashes at the end go before ".git" does, so "Shop.git//" still becomes "Shop". A local path
    // has no host and keeps its capitals.
    RemoteCase const cases[] = {
        {"https://GitHub.com/Ana/Shop.git", "github.com/Ana/Shop"},
        {"https://GitHub.com/Ana/Shop/", "github.com/Ana/Shop"},
        {"git@GitHub.com:Ana/Shop.git", "github.com/Ana/Shop"},
        {"git@github.com:/Ana/Shop", "github.com/Ana/Shop"},
        {"ssh://git@GitHub.com/Ana/Shop.git", "github.com/Ana/Shop"},
        {"  https://user:pw@Host.Example/Ana/Shop.git//  ", "host.example/Ana/Shop"},
        {"HOST-ONLY", "host-only"},
        {".git", ""},
        {"/srv/Repos/Shop.git", "/srv/Repos/Shop"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(normalize_git_remote(row.url), row.normalised);
    }
}

TEST(ClaudeProjectIdentity, OriginThenKeptThenCreated) {
    test::TempAppData data;
    fs::path const project = data.root() / "proj";
    // Only an upstream remote, and an origin header with two blanks: neither counts.
    write_file(project / ".git" / "config",
               "[core]\n\tbare = false\n[remote \"upstream\"]\n\turl = https://h.example/up/repo.git\n"
               "[remote  \"origin\"]\n\turl = https://h.example/not/this\n[remote \"origin\"]\n\tfetch = x\n");
    // The real origin section has only a fetch line and so gives no address. With no kept
    // identifier either, a new one is made.
    auto first = resolve_project_identity(project);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->source, "generated_uuid");
    // 36 characters is the length of a UUID written with its hyphens.
    EXPECT_EQ(first->identifier.size(), 36U);
    std::ifstream kept(project / ".claude" / "project_id");
    std::string stored((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(stored, first->identifier);  // no line break

    auto again = resolve_project_identity(project);
    ASSERT_TRUE(again);
    // The same identifier is now reported with another source, as it was read from the file this
    // time.
    EXPECT_EQ(again->source, "persisted_uuid");
    EXPECT_EQ(again->identifier, first->identifier);

    // A blank identifier file is replaced.
    write_file(project / ".claude" / "project_id", "  \n\t");
    auto fresh = resolve_project_identity(project);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->source, "generated_uuid");
    EXPECT_NE(fresh->identifier, first->identifier);

    // An origin wins over the kept identifier; CRLF lines and "url=" without blanks read alike.
    write_file(project / ".git" / "config", "[remote \"origin\"]\r\n\turl==git@Host.Example:Ana/Shop.git\r\n");
    // The second "=" in the address leaves no trace in the identifier.
    auto origin = resolve_project_identity(project);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->source, "git_remote");
    EXPECT_EQ(origin->identifier, "host.example/Ana/Shop");
    // An ordered_json keeps insertion order, so the text below also pins identifier before source.
    nlohmann::ordered_json json = *origin;
    EXPECT_EQ(json.dump(), R"({"identifier":"host.example/Ana/Shop","source":"git_remote"})");
}

TEST(ClaudeProjectIdentity, UnwritableProjectFails) {
    test::TempAppData data;
    fs::path const project = data.root() / "plain_file";
    // The project path is a regular file, so no folder can be created beneath it. The call returns
    // an error and does not hand out an identifier it could not keep.
    write_file(project, "not a folder");
    auto identity = resolve_project_identity(project);
    ASSERT_FALSE(identity);
    EXPECT_TRUE(identity.error().message.starts_with("failed to create .claude directory: "))
        << identity.error().message;
}

TEST(ClaudeProjects, SessionIdsThatStepOutAreNeverSessions) {
    test::TempAppData data;
    fs::path const root = data.home() / ".claude" / "projects";
    fs::path const project = "/no/such/home/ana/p";
    // The one real session, which shows that the refusals below are not caused by a wrong root or
    // project.
    write_file(session_jsonl_path(root, project, "abc"), "{}\n");
    // Files an id with "/" or ".." would reach.
    write_file(root / "-no-such-home-ana-p" / "sub" / "x.jsonl", "{}\n");
    write_file(root / "outside.jsonl", "{}\n");
    // What "." and ".." would name: files of their own, never sessions.
    write_file(root / "-no-such-home-ana-p" / "..jsonl", "{}\n");
    // The id "." plus ".jsonl" gives "..jsonl", and ".." gives "...jsonl". As both files exist,
    // only a check of the id itself can refuse them.
    write_file(root / "-no-such-home-ana-p" / "...jsonl", "{}\n");
    fs::create_directories(root / "-no-such-home-ana-p" / "dir.jsonl");
    EXPECT_TRUE(session_transcript_exists(root, project, "abc"));
    EXPECT_FALSE(session_transcript_exists(root, "/no/such/never/used", "abc"));
    EXPECT_FALSE(session_transcript_exists(root, project, "dir"));  // a folder is no transcript
    // The last id is "abc" followed by a NUL, with the length given so that the literal is not cut
    // there. A file call that takes a C string would stop at the NUL and find the real abc.jsonl.
    for (std::string const& id : {std::string("sub/x"), std::string("../outside"), std::string(".."), std::string("."),
                                  std::string(), std::string("abc\0", 4)}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(session_transcript_exists(root, project, id));
    }
}

TEST(ClaudeProjects, ProjectOfANote) {
    // The result is the name of the folder two levels above the note. A path with nothing above
    // "memory" gives no value, and neither does a name that is not valid UTF-8.
    EXPECT_EQ(extract_claude_project_dir_name("/r/-home-ana-p/memory/n.md"), "-home-ana-p");
    EXPECT_EQ(extract_claude_project_dir_name("memory/n.md"), std::nullopt);
    EXPECT_EQ(extract_claude_project_dir_name("/r/bad\xff/memory/n.md"), std::nullopt);
}

}  // namespace
}  // namespace tavro::memory
