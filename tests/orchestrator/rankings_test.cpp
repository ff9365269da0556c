/*
 * Checks the seed and the stability of model rankings, and the loading of skill files into one
 * text block. The seed test rebuilds the hashed bytes by hand, and the ranking test runs the real
 * coroutine on the app's runtime. The skill tests write files under a temporary home, pass
 * references to the blocking loader, and compare both the returned text and the captured log. A
 * skill that is refused leaves no section in the text, and the loader goes on with the next one.
 */
#include "orchestrator/rankings.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "conversations/conversation_fixture.hpp"
#include "core/hash.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::orchestrator {
namespace {

using tavro::test::must;

using conversations::test::ConversationTest;
using testing::HasSubstr;

// Pins the exact byte layout that is hashed: the task, the candidates in the given order, then the
// stats by ascending id. Each string ends with the byte 0xFF, and each stats entry adds three
// doubles and a four-byte count.
TEST(RankingSeedTest, IsSipHashOfTheStreamWrittenOutByHand) {
    std::vector<std::string> const candidates{"b", "a"};
    ModelStatsMap const stats{{"z", {1.0, 0.5, 2.0, 3}}, {"a", {0.25, 0.0, 0.0, 0}}};
    // The literals are split after each \xFF because a hex escape takes every hex digit that
    // follows. Written as one literal, the b and a of the next strings would become part of the
    // escape.
    std::string bytes =
        "chat\xFF"
        "b\xFF"
        "a\xFF";
    // Appends the lowest byte first, whatever the byte order of the machine: put(3, 4) adds 03 00
    // 00 00.
    auto put = [&bytes](std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i)
            bytes.push_back(static_cast<char>(value >> (8 * i)));
    };
    bytes += "a\xFF";  // ascending ids: "a" before "z"
    // The bit pattern of the double is hashed, not a rounded or printed form, so a change in the
    // last bit already changes the input.
    put(std::bit_cast<std::uint64_t>(0.25), 8);
    put(std::bit_cast<std::uint64_t>(0.0), 8);
    put(std::bit_cast<std::uint64_t>(0.0), 8);
    put(0, 4);
    bytes += "z\xFF";
    put(std::bit_cast<std::uint64_t>(1.0), 8);
    put(std::bit_cast<std::uint64_t>(0.5), 8);
    put(std::bit_cast<std::uint64_t>(2.0), 8);
    put(3, 4);
    EXPECT_EQ(ranking_seed("chat", candidates, stats), siphash13(std::string_view(bytes)));

    std::vector<std::string> const reordered{"a", "b"};
    // Candidate order is part of the seed, unlike the order in which the stats were listed.
    EXPECT_NE(ranking_seed("chat", reordered, stats), ranking_seed("chat", candidates, stats));
    EXPECT_NE(ranking_seed("chat", candidates, {}), ranking_seed("chat", candidates, stats));
}

class RankingsTest : public ConversationTest {
protected:
    // Blocks the test thread on the future until the coroutine ends, so the executor has to run on
    // another thread. An exception from the coroutine is thrown again by get().
    std::vector<ModelRanking> rank(std::vector<std::string> candidates) {
        auto task = get_rankings_for_task(*app, "c1", "general_chat", std::move(candidates), 0.1);
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }
};

TEST_F(RankingsTest, EqualInputsRankAlikeAndNoCandidatesRankNothing) {
    std::vector<std::string> models;
    for (int i = 0; i < 12; ++i)
        models.push_back("model-" + std::to_string(i));
    // Two independent shuffles of twelve models would agree once in 479,001,600 times, so equal
    // results point to a repeatable seed and not to luck.
    auto const first = rank(models);
    ASSERT_EQ(first.size(), models.size());
    EXPECT_EQ(rank(models), first);
    EXPECT_TRUE(rank({}).empty());
}

// Skills in the user skills folder of a private home.
class SkillContentTest : public testing::Test {
protected:
    SkillContentTest() { std::filesystem::create_directories(root); }
    SkillRef skill(std::string const& slug, std::string const& text, std::string const& file = "SKILL.md") {
        return skill_in(root, slug, text, file);
    }
    // Static and with a free choice of folder, so that tests can also place skills outside the
    // user skills folder. Binary mode keeps line ends as written, and the temporary stream closes
    // at the end of its statement, so the file is complete before its path is returned.
    static SkillRef skill_in(std::filesystem::path const& skills_dir, std::string const& slug, std::string const& text,
                             std::string const& file = "SKILL.md") {
        auto const folder = skills_dir / slug;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / file, std::ios::binary) << text;
        return SkillRef{slug, "Name " + slug, "", {}, (folder / file).string()};
    }
    // Has to stay the first member: project_dir and root are built from it, and members are
    // initialized in the order of declaration.
    tavro::test::TempAppData home;
    tavro::test::ScopedVariable config_home{"TAVRO_VALIDATION_CONFIG_HOME", std::nullopt};
    tavro::test::ScopedVariable claude_home{"TAVRO_VALIDATION_CLAUDE_HOME", std::nullopt};
    tavro::test::ScopedVariable project_dir{"TAVRO_VALIDATION_PROJECT_DIR", (home.root() / "projects").string()};
    std::filesystem::path root = home.home() / ".config" / "tavro" / "skills";
    tavro::test::LogCapture logs;
};

// The real location of the file decides, not the spelling of its path. linked_out lies in the
// skills folder by name but is refused, while linked_in lies outside by name but is read.
TEST_F(SkillContentTest, OnlyASkillInsideAKnownSkillsFolderIsRead) {
    auto const outside = skill_in(home.root() / "tmp", "loose", "outside text");
    auto const inside = skill("mine", "inside text");
    // A link from the skills folder out, and one from outside in.
    std::filesystem::create_directories(root / "linked");
    std::filesystem::create_symlink(outside.path, root / "linked" / "SKILL.md");
    SkillRef const linked_out{"linked", "Name linked", "", {}, (root / "linked" / "SKILL.md").string()};
    std::filesystem::create_directories(home.root() / "tmp" / "in");
    std::filesystem::create_symlink(inside.path, home.root() / "tmp" / "in" / "SKILL.md");
    SkillRef const linked_in{"in", "Name in", "", {}, (home.root() / "tmp" / "in" / "SKILL.md").string()};
    // A path that climbs out of the skills folder.
    SkillRef const climbing{
        "up", "Name up", "", {}, (root / ".." / ".." / ".." / ".." / "tmp" / "loose" / "SKILL.md").string()};
    // The four steps up in climbing lead from skills to tavro, .config, the home folder and its
    // parent. The refused skills come first, and the two accepted ones keep their order in the
    // text.
    std::vector<SkillRef> const skills{outside, linked_out, climbing, inside, linked_in};
    EXPECT_EQ(load_skill_content_blocking(skills),
              "# Active Skills\n\n## Skill: Name mine\n\ninside text\n\n---\n\n## Skill: Name in\n\ninside text");
    for (char const* slug : {"loose", "linked", "up"}) {
        EXPECT_EQ(
            logs.lines_containing(std::string("Skipping skill ") + slug + " — path is not inside a known skills folder")
                .size(),
            1U)
            << slug;
    }

    // The open project's own skills folder counts only while the page names the project.
    auto const project = home.root() / "work";
    std::vector<SkillRef> const in_project{skill_in(project / "skills", "proj", "project text")};
    // With no skill left the result is empty, without even the heading.
    EXPECT_EQ(load_skill_content_blocking(in_project), "");
    EXPECT_EQ(load_skill_content_blocking(in_project, project.string()),
              "# Active Skills\n\n## Skill: Name proj\n\nproject text");
}

TEST_F(SkillContentTest, FrontMatterIsDroppedByItsRules) {
    struct Case {
        std::string text;
        std::string body;  // "" : no section
    };
    // The closing mark is a line that starts with three dashes, and what follows them on that line
    // is kept: four dashes leave one, and "--- x" leaves " x". Line feeds right after the mark are
    // dropped, but with CRLF line ends one line feed stays before Body. Front matter that is never
    // closed is kept as body text.
    Case const cases[] = {
        {"plain body", "plain body"},
        {"---\ntitle: x\n---\nBody here", "Body here"},
        {"  \n---\na: b\n---\n\n\nBody", "Body"},
        {"---\nonly: matter\n---\n", ""},
        {"---\nnever closed\nbody", "---\nnever closed\nbody"},
        {"---\na\n----\nrest", "-\nrest"},
        {"---\na\n--- x\nrest", " x\nrest"},
        {"---\r\na\r\n---\r\nBody", "\nBody"},
        {"   \n\t", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // The slug is the same in each round, so the file is overwritten with the next text.
        std::vector<SkillRef> const skills{skill("s", c.text)};
        std::string const expected = c.body.empty() ? "" : "# Active Skills\n\n## Skill: Name s\n\n" + c.body;
        EXPECT_EQ(load_skill_content_blocking(skills), expected);
    }
}

TEST_F(SkillContentTest, SectionsAreJoinedAndBadPathsSkippedWithAWarn) {
    // The file name is compared with regard to case, so skill.md is skipped. It stands in the
    // middle to show that no extra separator is left between a and b.
    std::vector<SkillRef> const skills{skill("a", "A body"), skill("low", "x", "skill.md"), skill("b", "B body")};
    EXPECT_EQ(load_skill_content_blocking(skills),
              "# Active Skills\n\n## Skill: Name a\n\nA body\n\n---\n\n## Skill: Name b\n\nB body");
    EXPECT_EQ(logs.lines_containing("Skipping skill low — path does not end with SKILL.md").size(), 1U);
    EXPECT_EQ(load_skill_content_blocking({}), "");
}

TEST_F(SkillContentTest, AFifoAnOversizedFileAndAMissingFileAreRefusedWithoutHanging) {
    auto const fifo_folder = root / "fifo";
    std::filesystem::create_directories(fifo_folder);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A loader
    // that simply opened the file would hang the test.
    ASSERT_EQ(::mkfifo((fifo_folder / "SKILL.md").c_str(), 0600), 0);
    SkillRef const fifo{"fifo", "F", "", {}, (fifo_folder / "SKILL.md").string()};
    // The limit itself is still allowed: 1048576 bytes are read, one byte more is refused.
    SkillRef const big = skill("big", std::string(kSkillFileMaxBytes + 1, 'x'));
    SkillRef const at_cap = skill("cap", std::string(kSkillFileMaxBytes, 'y'));
    SkillRef const missing{"gone", "G", "", {}, (root / "gone" / "SKILL.md").string()};
    std::vector<SkillRef> const skills{fifo, big, missing, at_cap};
    auto const text = load_skill_content_blocking(skills);
    EXPECT_THAT(text, HasSubstr("## Skill: Name cap"));
    // An oversized file is left out whole, not cut down to the limit.
    EXPECT_THAT(text, testing::Not(HasSubstr("xxx")));
    EXPECT_EQ(logs.lines_containing("Failed to read skill fifo: not a regular file").size(), 1U);
    EXPECT_EQ(logs.lines_containing("Failed to read skill big: file is larger than 1048576 bytes").size(), 1U);
    // Only the start of the line is compared, since the reason after the colon is not fixed by
    // this test.
    EXPECT_EQ(logs.lines_containing("Failed to read skill gone:").size(), 1U);
}

TEST_F(SkillContentTest, InvalidUtf8IsRefused) {
    // The bytes 0xFF and 0xFE never occur in UTF-8. The valid start "ok " is not kept either; the
    // whole file is refused.
    std::vector<SkillRef> const skills{skill("bad", std::string("ok \xFF\xFE"))};
    EXPECT_EQ(load_skill_content_blocking(skills), "");
    EXPECT_EQ(logs.lines_containing("Failed to read skill bad:").size(), 1U);
}

}  // namespace
}  // namespace tavro::orchestrator
