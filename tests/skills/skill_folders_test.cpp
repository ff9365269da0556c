// Listing, reading, scaffolding, saving, renaming and removing skill folders on temporary
// folders, through the headless call path where the page calls them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/encoding.hpp"
#include "gate/tool_authorization.hpp"
#include "support/app_services.hpp"
#include "support/must.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parent folders are made first because an ofstream does not create them. The temporary stream
// closes at the end of the statement, so the text is on disk before the next command runs. An
// existing file is replaced, which the scaffold test uses to put its own text into template.md.
void folders_write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also shows that the file exists.
std::string folders_read(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Paths come back relative to the folder and sorted, since a directory iterator promises no order.
// A missing folder gives an empty list. The iterator does not descend into linked folders, so a
// link is one entry without its contents.
std::vector<std::string> folders_tree(fs::path const& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        auto text = entry.path().lexically_relative(folder).string();
        // is_directory() follows links, so without the symlink test a linked folder would get the
        // slash of a real one.
        out.push_back(entry.is_directory() && !entry.is_symlink() ? text + "/" : text);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Builds a sync state in which just the URL varies. The rename tests give two folders the same URL
// to make them copies of one upstream skill, and different URLs to make them strangers.
std::string folders_sync_state(std::string const& url) {
    return json{{"version", 1},
                {"upstreamSource", "tavro"},
                {"upstreamSourceUrl", url},
                {"syncedAt", 1700000000000},
                {"managedFiles", json::object()}}
        .dump();
}

// Googletest builds a new fixture for each test, so no skill folder carries over from one test to
// the next. The base supplies the home folder, paths, states and app that the members below are
// built from.
class SkillFolders : public testing::Test, public test::AppServices {
protected:
    // The members below are already built when this body runs. The authorization state is
    // registered here, before a test can send its first command.
    SkillFolders() : test::AppServices(test::kSmallRuntime) {
        test::must(states.put(gate::ToolAuthorizationState::for_data_dir(paths.data_dir())));
    }
    // The arguments are taken by value, so adding skillsDir leaves the caller's object alone. It
    // also replaces a skillsDir the caller passed, so these tests always work on the temporary
    // folder.
    CommandAnswer call(std::string const& name, json args) {
        args["skillsDir"] = skills.string();
        return caller.call(name, args);
    }
    // The relative path may have several levels: "group/one" makes group/one/SKILL.md and the
    // folders above it. The default text is compared again in the rename test, so changing it here
    // changes what that test must expect.
    void skill(std::string const& relative, std::string const& text = "# skill") {
        folders_write(skills / relative / "SKILL.md", text);
    }

    // Made canonical because answers are compared with path strings built from it, and a temporary
    // folder may itself be reached through a link. Members are built in declaration order, so root
    // must stay above skills and dispatcher above caller.
    fs::path root = fs::canonical(home.root());
    // The path is set but the folder is not created, so a test starts without a skills directory
    // until it writes something.
    fs::path skills = root / "skills";
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(SkillFolders, TheListingHasTopLevelAndGroupedSkillsInByteOrder) {
    // Nothing has been written yet, so a missing skills directory counts as an empty list and not
    // as an error.
    EXPECT_EQ(call("list_skill_dirs", json::object()).value(), json::array());
    skill("alpha");
    skill(".hidden");
    skill("group/one");
    skill("group/.two");
    skill("own/deep");  // a group folder with its own SKILL.md lists only under its own name
    folders_write(skills / "own" / "SKILL.md", "x");
    skill("a-b");
    skill("a/b");  // the same slug twice gives one entry
    skill("Zed");
    skill("group/deeper/three");  // deeper levels are not looked at
    folders_write(skills / "plain.txt", "x");
    // A folder without a SKILL.md is no skill and is left out of the expected list, while the link
    // made next is listed under its own name.
    fs::create_directories(skills / "empty");
    fs::create_directory_symlink(skills / "alpha", skills / "linked");
    auto answer = call("list_skill_dirs", json::object());
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // Bytes decide the order: "Z" (0x5A) comes before "a" (0x61), and "-" (0x2D) before "l", so
    // "a-b" precedes "alpha". The dot hides a folder at the top level only: ".hidden" is missing,
    // but "group/.two" appears as "group-.two".
    EXPECT_EQ(answer.value(), (json{"Zed", "a-b", "alpha", "group-.two", "group-one", "linked", "own"}));

    // With a plain file in place of the directory the listing must be refused, unlike the missing
    // directory at the start of the test.
    fs::remove_all(skills);
    folders_write(skills, "a file");
    auto refused = call("list_skill_dirs", json::object());
    ASSERT_FALSE(refused.resolved());
    EXPECT_TRUE(refused.value().get<std::string>().starts_with("Failed to read skills directory: ")) << refused.json;
}

TEST_F(SkillFolders, ReadingFindsNestedSkillsAndStaysInsideTheSkill) {
    skill("group/one", "# one");
    folders_write(skills / "group" / "one" / "scripts" / "run.py", "print(1)");
    // The length is given because the bytes end in a NUL, where a plain C string would stop. FF
    // can't occur in UTF-8, so the text command refuses this file while the base64 command can
    // still return it.
    folders_write(skills / "group" / "one" / "blob.bin", std::string("\xff\xfe\x00", 3));
    folders_write(skills / "outside" / "secret.txt", "secret");
    // The path of this sibling begins with the same characters as the skill's own folder, "one". A
    // containment check that compared bare string prefixes would let the link "sib" through.
    folders_write(skills / "group" / "one-evil" / "x.txt", "sibling");
    fs::create_symlink(skills / "outside" / "secret.txt", skills / "group" / "one" / "leak.txt");
    fs::create_directory_symlink(skills / "group" / "one-evil", skills / "group" / "one" / "sib");
    // This link ends inside the skill and is accepted below, so what counts is where a link leads
    // and not that it is a link.
    fs::create_directory_symlink(skills / "group" / "one" / "scripts", skills / "group" / "one" / "inner");

    // The slug of a grouped skill is the group's name and the folder's name joined by a dash, so
    // "group-one" finds group/one.
    EXPECT_EQ(call("read_skill_content", {{"slug", "group-one"}}).value(), "# one");
    EXPECT_EQ(call("read_skill_content", {{"slug", "nothing"}}).value(), nullptr);
    EXPECT_EQ(call("resolve_skill_path", {{"slug", "group-one"}}).value(),
              (skills / "group" / "one" / "SKILL.md").string());
    EXPECT_EQ(call("resolve_skill_path", {{"slug", "nothing"}}).value(), nullptr);

    // Expected for links that lead out of the skill. Their names hold no "..", so the rule on the
    // path's text can't catch them, and the target has to be resolved.
    std::string const escape = "Resolved skill-relative path escapes the skill directory";
    // An empty error means the call must resolve with the value. Otherwise it must be refused with
    // exactly this error text.
    struct Case {
        std::string relative;
        json value;  // null: the answer is null
        std::string error;
    };
    // A missing file is null and not an error. The longer ".." path does reach a real file: from
    // skills/group/one, "scripts/.." is "one" again and two more steps up give skills, which holds
    // outside/secret.txt. Its refusal therefore can't come from a file that isn't there.
    std::vector<Case> const cases{
        {"scripts/run.py", "print(1)", ""},
        {"./scripts/run.py", "print(1)", ""},
        {"inner/run.py", "print(1)", ""},
        {"missing.txt", nullptr, ""},
        {"../outside/secret.txt", nullptr,
         "Invalid skill-relative path (must be relative, no ..): ../outside/secret.txt"},
        {"scripts/../../../outside/secret.txt", nullptr,
         "Invalid skill-relative path (must be relative, no ..): scripts/../../../outside/secret.txt"},
        {"/etc/passwd", nullptr, "Invalid skill-relative path (must be relative, no ..): /etc/passwd"},
        {"leak.txt", nullptr, escape},
        {"sib/x.txt", nullptr, escape},
        {"blob.bin", nullptr, "Failed to read blob.bin: stream did not contain valid UTF-8"},
    };
    for (auto const& c : cases) {
        auto answer = call("read_skill_file", {{"slug", "group-one"}, {"relativePath", c.relative}});
        if (c.error.empty()) {
            ASSERT_TRUE(answer.resolved()) << c.relative << ": " << answer.json;
            EXPECT_EQ(answer.value(), c.value) << c.relative;
        } else {
            ASSERT_FALSE(answer.resolved()) << c.relative;
            // For a refused call, value() holds the error text itself.
            EXPECT_EQ(answer.value(), c.error) << c.relative;
        }
    }
    EXPECT_EQ(call("read_skill_file_b64", {{"slug", "group-one"}, {"relativePath", "blob.bin"}}).value(),
              base64_encode(std::string("\xff\xfe\x00", 3)));
    // The base64 command keeps the same boundary as the text command, so a link can't be read
    // through it either.
    EXPECT_EQ(call("read_skill_file_b64", {{"slug", "group-one"}, {"relativePath", "leak.txt"}}).value(), escape);
    // An unknown skill answers null whatever the relative path is, just as reading its content
    // does.
    EXPECT_EQ(call("read_skill_file", {{"slug", "nothing"}, {"relativePath", "x"}}).value(), nullptr);
}

// A FIFO and a file one byte past the cap, in a folder anyone may write: each read answers its
// refusal at once (a FIFO opened blocking would hold the dispatcher's thread until a writer came),
// and the commands after it still answer.
TEST_F(SkillFolders, AFifoOrAnOversizedSkillFileIsRefusedAtOnce) {
    // mkfifo creates no parent folders, so this one is made by hand. skill() would have put a
    // regular file where the FIFO belongs.
    fs::create_directories(skills / "fifo");
    ASSERT_EQ(::mkfifo((skills / "fifo" / "SKILL.md").c_str(), 0600), 0);
    skill("big", "# big");
    ASSERT_EQ(::mkfifo((skills / "big" / "pipe.md").c_str(), 0600), 0);
    // The cap is 10 * 1024 * 1024 = 10485760 bytes. This file is one byte over it and edge.md is
    // exactly on it, so together they pin both sides of the limit.
    folders_write(skills / "big" / "huge.md", std::string(10'485'761, 'a'));
    folders_write(skills / "big" / "edge.md", std::string(10'485'760, 'a'));

    // Run on a thread of its own, so a read that blocks fails the test instead of hanging it: a
    // writer opened on each FIFO lets the blocked open return.
    auto answered = [&](std::string const& name, json args) {
        // The async policy is needed: a deferred task would not start until get(), and wait_for
        // would not report it as ready. Capturing by reference is sound because get() below waits
        // for the thread before this lambda returns.
        auto answer = std::async(std::launch::async, [&] { return call(name, args); });
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Lists the FIFOs of the whole test. Some of them are created further down, and until
            // then open() just fails on them and the loop moves on.
            for (auto const& fifo :
                 {skills / "fifo" / "SKILL.md", skills / "big" / "pipe.md", skills / "big" / ".tavro-sync.json",
                  root / "project" / ".tavro" / "config.json"}) {
                // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it
                // open, so the rescue can't hang in its turn. When a reader is waiting, the open
                // succeeds and wakes it.
                int const fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                // Closing the only writer gives the reader an end of file, so a read that follows
                // the open ends too.
                if (fd >= 0) ::close(fd);
            }
            // Records the failure without returning, so that the answer is still collected below.
            ADD_FAILURE() << name << " " << args << " blocked";
        }
        return answer.get();
    };
    std::string const not_regular = "not a regular file";
    std::string const too_large = "file is larger than 10485760 bytes";
    // The skill whose SKILL.md is a FIFO is still listed, and the listing has to answer without
    // waiting on it.
    EXPECT_EQ(answered("list_skill_dirs", json::object()).value(), json({"big", "fifo"}));
    EXPECT_EQ(answered("read_skill_content", {{"slug", "fifo"}}).value(), "Failed to read SKILL.md: " + not_regular);
    struct Case {
        std::string command, relative, error;
    };
    // Both the text and the base64 command must refuse the FIFO and the large file with the same
    // words. "." passes as a relative path but names the skill folder itself, so it fails as a
    // directory.
    std::vector<Case> const cases{
        {"read_skill_file", "pipe.md", "Failed to read pipe.md: " + not_regular},
        {"read_skill_file_b64", "pipe.md", "Failed to read pipe.md: " + not_regular},
        {"read_skill_file", "huge.md", "Failed to read huge.md: " + too_large},
        {"read_skill_file_b64", "huge.md", "Failed to read huge.md: " + too_large},
        {"read_skill_file", ".", "Failed to read .: Is a directory (os error 21)"},
    };
    for (auto const& c : cases) {
        auto const answer = answered(c.command, {{"slug", "big"}, {"relativePath", c.relative}});
        ASSERT_FALSE(answer.resolved()) << c.command << " " << c.relative;
        EXPECT_EQ(answer.value(), c.error) << c.command << " " << c.relative;
    }
    auto const edge = answered("read_skill_file", {{"slug", "big"}, {"relativePath", "edge.md"}});
    // The message is cut to 200 characters because a failing answer could carry the ten-megabyte
    // text.
    ASSERT_TRUE(edge.resolved()) << edge.json.substr(0, 200);
    // A file exactly at the cap is returned whole, so the limit is inclusive.
    EXPECT_EQ(edge.value().get<std::string>().size(), 10'485'760u);
    // An ordinary read after all the refusals shows that commands are still being answered.
    EXPECT_EQ(answered("read_skill_content", {{"slug", "big"}}).value(), "# big");

    // The skill's sync state and the project's configuration, both in folders others write.
    ASSERT_EQ(::mkfifo((skills / "big" / ".tavro-sync.json").c_str(), 0600), 0);
    // This error gives the full path of the sync file, while the skill file errors above give the
    // relative path.
    EXPECT_EQ(answered("read_skill_sync_state", {{"slug", "big"}}).value(),
              "Failed to read " + (skills / "big" / ".tavro-sync.json").string() + ": " + not_regular);
    // The project lies beside the skills directory, so the rule on FIFOs holds for a command that
    // does not read a skill.
    fs::create_directories(root / "project" / ".tavro");
    ASSERT_EQ(::mkfifo((root / "project" / ".tavro" / "config.json").c_str(), 0600), 0);
    EXPECT_EQ(answered("read_project_config", {{"projectRoot", (root / "project").string()}}).value(),
              "Failed to read project config: " + not_regular);
}

TEST_F(SkillFolders, LookupsRefuseNamesThatStepOutOfTheSkillsDirectory) {
    skill("inner");
    folders_write(root / "outside" / "SKILL.md", "outside");
    folders_write(root / "x" / "SKILL.md", "x");
    // Several of these would reach a real file if joined as they stand: "inner/../../outside"
    // leads to root/outside, and "..-x", split at its dash like a grouped slug, leads to root/x.
    // The last one is built with a length so that its embedded NUL is kept.
    for (std::string const& slug : std::vector<std::string>{"..", ".", "", "../outside", "..-x", "inner/../../outside",
                                                            std::string("in\0ner", 7)}) {
        // A name that steps out is answered like an unknown skill, with null and no error.
        EXPECT_EQ(call("read_skill_content", {{"slug", slug}}).value(), nullptr) << slug;
        EXPECT_EQ(call("resolve_skill_path", {{"slug", slug}}).value(), nullptr) << slug;
        // Removal resolves as well, so the proof that nothing was deleted is in the two checks
        // after the loop.
        EXPECT_TRUE(call("remove_skill", {{"slug", slug}}).resolved()) << slug;
    }
    EXPECT_TRUE(fs::exists(root / "outside" / "SKILL.md"));
    EXPECT_TRUE(fs::exists(root / "x" / "SKILL.md"));
}

TEST_F(SkillFolders, TheScaffoldMatchesItsGoldenFiles) {
    auto answer =
        call("create_skill_folder", {{"slug", "data-cleaner"}, {"name", "Data Cleaner"}, {"description", nullptr}});
    ASSERT_TRUE(answer.resolved()) << answer.json;
    auto const folder = skills / "data-cleaner";
    EXPECT_EQ(answer.value(), (folder / "SKILL.md").string());
    // The whole tree is compared, so an extra file in the scaffold fails the test as surely as a
    // missing one.
    EXPECT_EQ(folders_tree(folder), (std::vector<std::string>{"SKILL.md", "examples/", "examples/sample.md", "scripts/",
                                                              "scripts/validate.sh", "template.md"}));
    // The raw string starts right after its opening parenthesis, so the file has no leading blank
    // line and ends in one newline. A change to the scaffold's wording has to be made here too.
    EXPECT_EQ(folders_read(folder / "SKILL.md"), R"(---
name: data-cleaner
description: TODO: describe what this skill does and when to use it
---

# Data Cleaner

## Overview

Describe the skill's purpose and capabilities here.

## Workflow

1. Step one
2. Step two
3. Step three

## Examples

See [examples/sample.md](examples/sample.md) for example output.

## Scripts

- [scripts/validate.sh](scripts/validate.sh) - validation script
)");
    EXPECT_EQ(folders_read(folder / "template.md"), R"(# Data Cleaner - Template

Use this template as a starting point. Fill in each section.

## Input

Describe the input this skill expects.

## Output

Describe the expected output format.
)");
    EXPECT_EQ(folders_read(folder / "examples" / "sample.md"), R"(# Data Cleaner - Example Output

This file shows an example of the expected output format.

## Sample

Replace this with a real example.
)");
    auto const script = folders_read(folder / "scripts" / "validate.sh");
    EXPECT_EQ(
        script,
        "#!/usr/bin/env bash\n# Validation script for this skill.\nset -euo pipefail\necho \"Validation passed.\"\n");
    // The four lines are 20, 36, 18 and 26 bytes with their newlines, 100 in all.
    EXPECT_EQ(script.size(), 100u);
    // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0755.
    EXPECT_EQ(fs::status(folder / "scripts" / "validate.sh").permissions() & fs::perms::all, fs::perms(0755));
    // The scaffold's own references are all there.
    EXPECT_EQ(call("validate_skill_payload", {{"slug", "data-cleaner"}}).value(), json::array());

    // The template is changed before the second call, so a scaffold that wrote over the folder
    // would be noticed and not just repeat the same bytes.
    folders_write(folder / "template.md", "mine");
    auto again = call("create_skill_folder", {{"slug", "data-cleaner"}, {"name", "Other"}, {"description", "x"}});
    EXPECT_EQ(again.value(), "Skill folder 'data-cleaner' already exists");
    EXPECT_EQ(folders_read(folder / "template.md"), "mine");
    EXPECT_EQ(call("create_skill_folder", {{"slug", "a b"}, {"name", "x"}, {"description", nullptr}}).value(),
              "Invalid skill slug: a b");
}

TEST_F(SkillFolders, AScaffoldDescriptionIsOneLineInTheFrontMatterAndWholeInTheOverview) {
    auto answer = call("create_skill_folder",
                       {{"slug", "two"}, {"name", "Two"}, {"description", "  First line.\nSecond line.\n  "}});
    ASSERT_TRUE(answer.resolved()) << answer.json;
    auto const text = folders_read(skills / "two" / "SKILL.md");
    // The front matter value must stay on one line, so the inner newline becomes a space and the
    // blanks around the text are dropped.
    EXPECT_NE(text.find("\ndescription: First line. Second line.\n---\n"), std::string::npos) << text;
    // The overview keeps the inner newline and loses just the outer blanks, leaving one empty line
    // before the next heading.
    EXPECT_NE(text.find("## Overview\n\nFirst line.\nSecond line.\n\n## Workflow"), std::string::npos) << text;
    call("create_skill_folder", {{"slug", "blank"}, {"name", "Blank"}, {"description", " \n "}});
    EXPECT_NE(folders_read(skills / "blank" / "SKILL.md").find("description: TODO: describe"), std::string::npos);
}

TEST_F(SkillFolders, ABundleIsSavedWholeOrNotAtAll) {
    // The command takes the file list as JSON text, hence the dump() in each call.
    json files = json::array({{{"path", "scripts/run.sh"}, {"contentB64", base64_encode("echo")}}});
    auto saved =
        call("create_skill_bundle_folder", {{"slug", "made"}, {"content", "# made"}, {"extraFiles", files.dump()}});
    ASSERT_TRUE(saved.resolved()) << saved.json;
    EXPECT_EQ(saved.value(), (skills / "made" / "SKILL.md").string());
    // The listing starts at the skills directory and not at the new folder, so a working folder
    // left beside it would show up.
    EXPECT_EQ(folders_tree(skills),
              (std::vector<std::string>{"made/", "made/SKILL.md", "made/scripts/", "made/scripts/run.sh"}));
    // Creating refuses a slug that is already there, even when no extra files are passed.
    EXPECT_EQ(call("create_skill_bundle_folder", {{"slug", "made"}, {"content", "x"}, {"extraFiles", nullptr}}).value(),
              "Skill folder 'made' already exists");
    // The good file stands before the bad one, so a save that wrote each file as it checked it
    // would leave bad/ok.txt behind.
    json bad = json::array({{{"path", "ok.txt"}, {"content", "x"}}, {{"path", "../evil"}, {"content", "x"}}});
    EXPECT_EQ(
        call("create_skill_bundle_folder", {{"slug", "bad"}, {"content", "x"}, {"extraFiles", bad.dump()}}).value(),
        "Invalid file path (must be relative, no ..): ../evil");
    // Just the start of the message is compared, since the JSON parser's own words follow it.
    EXPECT_TRUE(call("create_skill_bundle_folder", {{"slug", "bad"}, {"content", "x"}, {"extraFiles", "{"}})
                    .value()
                    .get<std::string>()
                    .starts_with("Failed to parse extra_files JSON: "));
    // Neither refused save left a trace. The path "../evil" taken from skills/bad would land in
    // skills/evil, which this comparison would show.
    EXPECT_EQ(folders_tree(skills),
              (std::vector<std::string>{"made/", "made/SKILL.md", "made/scripts/", "made/scripts/run.sh"}));
    EXPECT_FALSE(fs::exists(root / "evil"));
}

TEST_F(SkillFolders, ARenameOntoAnExistingFolderRemovesOnlyACopyOfTheSameSkill) {
    skill("old");
    folders_write(skills / "old" / "notes.txt", "mine");
    // No folder has the new name yet, so this is a plain move that takes the user's notes along.
    auto moved = call("rename_skill_dir", {{"oldDirName", "old"}, {"newDirName", "new"}});
    ASSERT_TRUE(moved.resolved()) << moved.json;
    EXPECT_EQ(moved.value(), (skills / "new" / "SKILL.md").string());
    EXPECT_EQ(folders_read(skills / "new" / "notes.txt"), "mine");
    // The target now exists but the source is gone, and the missing source is what gets reported.
    EXPECT_EQ(call("rename_skill_dir", {{"oldDirName", "old"}, {"newDirName", "new"}}).value(),
              "Source directory does not exist: " + (skills / "old").string());

    // Another skill under the target name: nothing is deleted.
    skill("other");
    folders_write(skills / "other" / ".tavro-sync.json", folders_sync_state("tavro-skills:other"));
    folders_write(skills / "new" / ".tavro-sync.json", folders_sync_state("tavro-skills:new"));
    // The two sync states name different URLs, so the folders are different skills and the rename
    // must be refused with both left in place.
    auto refused = call("rename_skill_dir", {{"oldDirName", "other"}, {"newDirName", "new"}});
    ASSERT_FALSE(refused.resolved());
    EXPECT_TRUE(fs::exists(skills / "other" / "SKILL.md"));
    EXPECT_EQ(folders_read(skills / "new" / "notes.txt"), "mine");
    // A source without sync state is never taken for a stale copy.
    skill("plain");
    EXPECT_FALSE(call("rename_skill_dir", {{"oldDirName", "plain"}, {"newDirName", "new"}}).resolved());
    EXPECT_TRUE(fs::exists(skills / "plain" / "SKILL.md"));

    // A stale copy of the same upstream skill goes, the target stays as it was.
    skill("stale", "stale copy");
    // The same URL as the target's marks this folder as a copy of it. The texts differ, "stale
    // copy" against "# skill", so the check below can tell which folder survived.
    folders_write(skills / "stale" / ".tavro-sync.json", folders_sync_state("tavro-skills:new"));
    auto replaced = call("rename_skill_dir", {{"oldDirName", "stale"}, {"newDirName", "new"}});
    ASSERT_TRUE(replaced.resolved()) << replaced.json;
    EXPECT_FALSE(fs::exists(skills / "stale"));
    EXPECT_EQ(folders_read(skills / "new" / "SKILL.md"), "# skill");

    // One folder under two names is never deleted as its own stale copy.
    fs::create_directory_symlink(skills / "new", skills / "alias");
    EXPECT_TRUE(call("rename_skill_dir", {{"oldDirName", "alias"}, {"newDirName", "new"}}).resolved());
    EXPECT_TRUE(call("rename_skill_dir", {{"oldDirName", "new"}, {"newDirName", "new"}}).resolved());
    // The notes were written before the first rename, so finding them here shows the folder lived
    // through all the renames above.
    EXPECT_EQ(folders_read(skills / "new" / "notes.txt"), "mine");
}

TEST_F(SkillFolders, RenameRefusesNamesOutsideTheSkillsDirectory) {
    skill("keep");
    // "keep" and "victim" share a URL on purpose. If the name check let "../victim" pass, the
    // folder would count as a stale copy of "keep" and be deleted.
    folders_write(skills / "keep" / ".tavro-sync.json", folders_sync_state("tavro-skills:keep"));
    folders_write(root / "victim" / "SKILL.md", "victim");
    folders_write(root / "victim" / ".tavro-sync.json", folders_sync_state("tavro-skills:keep"));
    // Bad names are tried on either side: "../moved" and the empty name stand as targets, the
    // others as sources. A backslash is refused like a slash, and the given length keeps the NUL
    // inside "ke\0ep".
    for (auto const& [from, to] : std::vector<std::pair<std::string, std::string>>{{"../victim", "keep"},
                                                                                   {"..", "keep"},
                                                                                   {".", "keep"},
                                                                                   {"", "keep"},
                                                                                   {"keep", "../moved"},
                                                                                   {"a\\b", "keep"},
                                                                                   {std::string("ke\0ep", 5), "x"},
                                                                                   {"keep", ""}}) {
        auto answer = call("rename_skill_dir", {{"oldDirName", from}, {"newDirName", to}});
        ASSERT_FALSE(answer.resolved()) << from << " -> " << to;
        EXPECT_TRUE(answer.value().get<std::string>().starts_with("Invalid skill folder name: ")) << answer.json;
    }
    EXPECT_TRUE(fs::exists(root / "victim" / "SKILL.md"));
    EXPECT_TRUE(fs::exists(skills / "keep" / "SKILL.md"));
    EXPECT_FALSE(fs::exists(root / "moved"));
}

TEST_F(SkillFolders, RemovalTakesTheSkillFolderOnly) {
    skill("group/one");
    skill("group/two");
    fs::create_directories(skills / "nofile");
    folders_write(root / "target" / "SKILL.md", "linked");
    fs::create_directory_symlink(root / "target", skills / "linked");
    EXPECT_TRUE(call("remove_skill", {{"slug", "group-one"}}).resolved());
    EXPECT_TRUE(call("remove_skill", {{"slug", "nofile"}}).resolved());
    EXPECT_TRUE(call("remove_skill", {{"slug", "linked"}}).resolved());
    // The group folder stays with its other skill, and a folder without SKILL.md is left alone
    // although its removal resolved. For a linked skill just the link goes, and the check below
    // finds its target intact.
    EXPECT_EQ(folders_tree(skills),
              (std::vector<std::string>{"group/", "group/two/", "group/two/SKILL.md", "nofile/"}));
    EXPECT_TRUE(fs::exists(root / "target" / "SKILL.md"));
}

}  // namespace
}  // namespace tavro
