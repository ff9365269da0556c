// Which files a skill's SKILL.md refers to, and which of them an installed skill lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "skills/skill_payload.hpp"
#include "support/app_services.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode matters here: the invalid UTF-8 bytes used below must reach the disk unchanged.
void payload_write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Covers the text scan alone, with no files on disk: links are collected over the whole text, then
// code spans from fenced blocks, and repeats are dropped.
TEST(SkillPayloadReferences, LinksComeFirstThenCodeSpansInsideFences) {
    // Web and mail addresses and bare anchors are left out, and "docs/guide.md#setup" loses its
    // anchor. Inside the fences, `weird name.py` and `data.csv` are not taken, while ``` and ~~~
    // both open a block, even when indented or ended by "\r\n".
    std::string const text =
        "See [site](https://example.com), [top](#usage), [mail](mailto:a@b.c), [plain](http://x).\n"
        "Read [the guide]( docs/guide.md#setup ) and ![diagram](img/d.png).\n"
        "Prose `scripts/outside.py` is not checked.\r\n"
        "  ```bash\r\n"
        "python3 `scripts/run.py` then `config.json` and `scripts/run.py` again\r\n"
        "`docs/guide.md` `weird name.py` `data.csv`\n"
        "```\n"
        "`after.sh` is outside again\n"
        "~~~\n"
        "`tilde.yaml`\n"
        "~~~\n"
        "[link in prose](docs/guide.md) [anchor only](#x) [empty](  #a)\n";
    // docs/guide.md occurs three times and scripts/run.py twice, yet each is listed once, at its
    // first place. img/d.png precedes the scripts because links go before code spans.
    EXPECT_EQ(skills::skill_md_references(text),
              (std::vector<std::string>{"docs/guide.md", "img/d.png", "scripts/run.py", "config.json", "tilde.yaml"}));
}

class SkillPayload : public testing::Test, public test::AppServices {
protected:
    SkillPayload() : test::AppServices(test::kSmallRuntime) {}
    // Returns the whole answer, so a test can check a refusal as well as a result.
    CommandAnswer validate(std::string const& slug = "demo") {
        return caller.call("validate_skill_payload", {{"skillsDir", skills.string()}, {"slug", slug}});
    }
    // Each of these three paths is built from the one above it, so their order of declaration
    // matters.
    fs::path root = fs::canonical(home.root());
    fs::path skills = root / "skills";
    fs::path demo = skills / "demo";
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(SkillPayload, ReportsMissingReferencesInOrderAndAcceptsShippedExamples) {
    // The absolute, "~/", "$HOME", state, tmp and logs references have no file either, but they
    // are not expected on the missing list.
    payload_write(demo / "SKILL.md",
                  "[guide](docs/guide.md) [run](./scripts/run.py) [cfg](config.json) [env](.env) "
                  "[settings](conf/settings.toml) [gone](gone.txt) [logs](logs/today.txt) [abs](/usr/bin/x) "
                  "[home](~/x) [var]($HOME/x) [state](./state/db.json) [tmp](tmp/a) [outside](../other/SKILL.md) "
                  "[linked](linked.txt) [noext](notes) \n"
                  "```\n`scripts/run.py` `missing.sh` `gone.txt`\n```\n");
    payload_write(demo / "docs" / "guide.md", "g");
    payload_write(demo / "scripts" / "run.py", "r");
    // An example file stands in for the real one, with the marker before the extension
    // (config.example.json for config.json) or at the end (.env.template for .env, notes.example
    // for notes).
    payload_write(demo / "config.example.json", "{}");
    payload_write(demo / ".env.template", "A=");
    payload_write(demo / "conf" / "settings.sample.toml", "");
    payload_write(demo / "notes.example", "");
    payload_write(skills / "other" / "SKILL.md", "other skill");
    payload_write(root / "elsewhere.txt", "outside");
    fs::create_symlink(root / "elsewhere.txt", demo / "linked.txt");
    auto answer = validate();
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // A file outside the skill (by "..", or through a link) does not satisfy the skill.
    EXPECT_EQ(answer.value(), (json{"gone.txt", "../other/SKILL.md", "linked.txt", "missing.sh"}));
}

TEST_F(SkillPayload, FailsWithoutTheSkillOrItsText) {
    // No skill folder exists yet, so the lookup fails before any text is read. On a refused call,
    // value() holds the error message.
    EXPECT_EQ(validate("nothing").value(), "Skill directory not found for slug: nothing");
    payload_write(demo / "SKILL.md", "\xff\xfe");
    EXPECT_EQ(validate().value(), "Failed to read SKILL.md: stream did not contain valid UTF-8");
    // The regular file must be removed first, because create_symlink throws when the name is
    // taken.
    fs::remove(demo / "SKILL.md");
    payload_write(root / "outside.md", "[x](y.txt)");
    // The slug lookup accepts the linked SKILL.md, and it is the read that refuses it, because the
    // target lies outside demo. The reference to y.txt is therefore not reported.
    fs::create_symlink(root / "outside.md", demo / "SKILL.md");
    auto escaped = validate();
    ASSERT_FALSE(escaped.resolved());
    EXPECT_EQ(escaped.value(), "Failed to read SKILL.md: Resolved skill-relative path escapes the skill directory");
}

}  // namespace
}  // namespace tavro
