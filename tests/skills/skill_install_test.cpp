// Installing skill folders, their sync state, payload listing and the install log, on temporary
// folders through the headless call path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/encoding.hpp"
#include "gate/tool_authorization.hpp"
#include "skills/skill_sync_state.hpp"
#include "support/app_services.hpp"
#include "support/must.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Makes the missing parent folders and replaces an existing file. The stream is closed before the
// function returns, so a command called next sees the whole text.
void install_write_text(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as empty, so a comparison with non-empty text fails for it.
std::string install_read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

json b64_file(std::string const& path, std::string const& content) {
    return {{"path", path}, {"contentB64", base64_encode(content)}};
}

// The changes replace whole top-level values: {"managedFiles", {{"sub/SKILL.md", "a"}}} drops the
// default SKILL.md entry and does not add to it. The cases below rely on this, and on keys such as
// "extra" being added.
json sync_state(json changes = json::object()) {
    json state = {{"version", 1},
                  {"upstreamSource", "tavro"},
                  {"upstreamSourceUrl", "tavro-skills:demo"},
                  {"syncedAt", 1700000000000},
                  {"managedFiles", {{"SKILL.md", "abc"}}}};
    state.update(changes);
    return state;
}

// Every entry below the folder as "path" or "path/" for folders, hidden ones included.
std::vector<std::string> tree(fs::path const& folder) {
    std::vector<std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        auto text = entry.path().lexically_relative(folder).string();
        out.push_back(entry.is_directory() ? text + "/" : text);
    }
    // Sorted because the iterator's order is not fixed, and the expected lists are written in byte
    // order.
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets its own home folder and so starts with no skill installed. The members build on
// one another in the order they are declared.
class SkillInstall : public testing::Test, public test::AppServices {
protected:
    SkillInstall() : test::AppServices(test::kSmallRuntime) {
        test::must(states.put(gate::ToolAuthorizationState::for_data_dir(paths.data_dir())));
    }
    // Null files or a null state are sent as JSON null, anything else as JSON text. An empty array
    // is not null and goes out as "[]", so a test can tell "no list" from "an empty list".
    CommandAnswer install(std::string const& content, json files, json state = nullptr, std::string slug = "demo") {
        json args = {{"skillsDir", skills.string()}, {"slug", slug}, {"content", content}};
        args["extraFiles"] = files.is_null() ? json(nullptr) : json(files.dump());
        args["syncStateJson"] = state.is_null() ? json(nullptr) : json(state.dump());
        return caller.call("install_skill", args);
    }
    // Sets up an installed skill with a sync state and then adds four files that no bundle
    // brought, standing for the user's own. It returns void because ASSERT_TRUE needs that, and a
    // failure there leaves this helper but not the test that called it.
    void installed_old_skill() {
        auto answer = install(
            "old skill", json::array({b64_file("scripts/run.sh", "old run"), b64_file("scripts/old.py", "old script")}),
            sync_state());
        ASSERT_TRUE(answer.resolved()) << answer.json;
        install_write_text(skills / "demo" / ".env", "SECRET=1");
        install_write_text(skills / "demo" / "config.json", "{\"mine\":true}");
        install_write_text(skills / "demo" / "logs" / "today.log", "log");
        install_write_text(skills / "demo" / "data" / "user.csv", "a,b");
    }

    fs::path skills = fs::canonical(home.root()) / "skills";
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(SkillInstall, AFirstInstallWritesTheTreeWithScriptModes) {
    // The first path starts with "./" and must land in scripts/ all the same. The last file
    // carries both kinds of content, and the base64 one is expected to win.
    auto answer = install(
        "# Demo", json::array({b64_file("./scripts/run.sh", "echo hi"),
                               b64_file("tool.py", "x"),
                               b64_file("notes.txt", "n"),
                               b64_file(".env.example", "A="),
                               b64_file("config.json", "{}"),
                               {{"path", "both.txt"}, {"content", "text"}, {"contentB64", base64_encode("b64")}}}));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_EQ(answer.value(), (skills / "demo" / "SKILL.md").string());
    // config.json was in the bundle but is not written, while .env.example is.
    EXPECT_EQ(tree(skills),
              (std::vector<std::string>{"demo/", "demo/.env.example", "demo/SKILL.md", "demo/both.txt",
                                        "demo/notes.txt", "demo/scripts/", "demo/scripts/run.sh", "demo/tool.py"}));
    EXPECT_EQ(install_read_text(skills / "demo" / "both.txt"), "b64");
    // The mode is compared with the special bits included. tool.py lies outside scripts/ and is
    // executable too, so the folder alone doesn't decide it, and notes.txt shows that not every
    // file gets this mode.
    EXPECT_EQ(fs::status(skills / "demo" / "scripts" / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(skills / "demo" / "tool.py").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_NE(fs::status(skills / "demo" / "notes.txt").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(SkillInstall, AReinstallKeepsTheUsersFilesAndReplacesTheBundles) {
    installed_old_skill();
    // This bundle leaves out scripts/old.py, brings a config.json of its own and passes no sync
    // state. Each of the three could harm the old tree in its own way.
    auto answer =
        install("new skill", json::array({b64_file("scripts/run.sh", "new run"), b64_file("config.json", "{}")}));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    auto const demo = skills / "demo";
    // A file the new bundle leaves out is kept, and so is the earlier sync state. Nothing else may
    // appear beside the skill.
    EXPECT_EQ(tree(skills), (std::vector<std::string>{"demo/", "demo/.env", "demo/.tavro-sync.json", "demo/SKILL.md",
                                                      "demo/config.json", "demo/data/", "demo/data/user.csv",
                                                      "demo/logs/", "demo/logs/today.log", "demo/scripts/",
                                                      "demo/scripts/old.py", "demo/scripts/run.sh"}));
    EXPECT_EQ(install_read_text(demo / "SKILL.md"), "new skill");
    EXPECT_EQ(install_read_text(demo / "scripts" / "run.sh"), "new run");
    // The user's config.json wins over the bundle's "{}".
    EXPECT_EQ(install_read_text(demo / "config.json"), "{\"mine\":true}");
    EXPECT_EQ(install_read_text(demo / ".env"), "SECRET=1");
    EXPECT_EQ(install_read_text(demo / "scripts" / "old.py"), "old script");
}

TEST_F(SkillInstall, AFailedInstallLeavesTheOldTreeAsItWas) {
    installed_old_skill();
    // Taken after the user's files were added, so the comparison in the loop covers them as well
    // as the bundle's.
    auto const before = tree(skills);
    auto const old_state = install_read_text(skills / "demo" / ".tavro-sync.json");
    // An empty error means that just the refusal is checked and not its wording.
    struct Case {
        std::string name;
        json files;
        json state;
        std::string error;
    };
    // One case puts a good file ahead of the bad one, so the install can't change the old tree
    // file by file as it goes. The last case has nothing wrong but its sync state, which must also
    // be checked before anything is replaced.
    std::vector<Case> const cases{
        {"parent path", json::array({b64_file("../x", "x")}), nullptr,
         "Invalid file path (must be relative, no ..): ../x"},
        {"absolute path", json::array({b64_file("/etc/x", "x")}), nullptr,
         "Invalid file path (must be relative, no ..): /etc/x"},
        {"inner parent", json::array({b64_file("a/../b", "x")}), nullptr,
         "Invalid file path (must be relative, no ..): a/../b"},
        {"backslash parent", json::array({b64_file("..\\x", "x")}), nullptr,
         "Invalid file path (must be relative, no ..): ..\\x"},
        {"written before the bad one", json::array({b64_file("ok.txt", "x"), b64_file("../x", "x")}), nullptr,
         "Invalid file path (must be relative, no ..): ../x"},
        {"bad base64", json::array({{{"path", "a.txt"}, {"contentB64", "%%%"}}}), nullptr, ""},
        {"no content", json::array({{{"path", "a.txt"}}}), nullptr, "Bundle file a.txt has no content"},
        {"not a list", json::object(), nullptr, ""},
        {"bad sync state", json::array(), sync_state({{"version", 2}}), "Unsupported sync state version: 2"},
    };
    for (auto const& c : cases) {
        auto answer = install("replacement", c.files, c.state);
        ASSERT_FALSE(answer.resolved()) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(answer.value(), c.error) << c.name;
        }
        // Checked after every case and not once at the end, so a change is reported under the name
        // of the case that caused it.
        EXPECT_EQ(tree(skills), before) << c.name;
        EXPECT_EQ(install_read_text(skills / "demo" / "SKILL.md"), "old skill") << c.name;
    }
    EXPECT_EQ(install_read_text(skills / "demo" / ".tavro-sync.json"), old_state);
    // The slug must be refused whatever the files are, so none are passed here.
    EXPECT_EQ(install("x", nullptr, nullptr, "a/b").value(), "Invalid skill slug: a/b");
    EXPECT_EQ(install("x", nullptr, nullptr, "..").value(), "Invalid skill slug: ..");
}

TEST_F(SkillInstall, SyncStateIsCheckedInOrderAndWrittenInOneForm) {
    installed_old_skill();
    // The stored text has its own key order and indent and ends in a newline. syncedRevision was
    // not in the input but is written as null, so the file holds the same keys either way.
    EXPECT_EQ(
        install_read_text(skills / "demo" / ".tavro-sync.json"),
        "{\n  \"version\": 1,\n  \"upstreamSource\": \"tavro\",\n  \"upstreamSourceUrl\": \"tavro-skills:demo\",\n"
        "  \"syncedRevision\": null,\n  \"syncedAt\": 1700000000000,\n  \"managedFiles\": {\n"
        "    \"SKILL.md\": \"abc\"\n  }\n}\n");
    std::string const raw = "https://raw.githubusercontent.com/tavro-ai/tavro-skills/main/demo/SKILL.md";
    struct Case {
        json changes;
        std::string error;  // empty: accepted
    };
    // 256 does not fit a u8, so parsing itself fails. dump() sorts its keys and puts version last:
    // 135 characters run up to its colon, and the three digits end at column 138. The source "
    // tavro" with its blank is not "tavro", so its URL falls under the https rule. The
    // "../../evil" URL has the right beginning but resolves to /evil/x.
    std::vector<Case> const cases{
        {{{"version", 256}}, "Invalid sync state JSON: invalid value: integer `256`, expected u8 at line 1 column 138"},
        {{{"upstreamSource", "  "}}, "Sync state upstreamSource cannot be empty"},
        {{{"upstreamSourceUrl", ""}}, "Sync state upstreamSourceUrl cannot be empty"},
        {{{"upstreamSourceUrl", "tavro-skills:"}}, "Tavro upstream sync state must use a tavro-skills:{slug} URL"},
        {{{"upstreamSourceUrl", "https://example.com/x"}},
         "Tavro upstream sync state must use a tavro-skills:{slug} URL"},
        {{{"upstreamSourceUrl", "tavro-skills:a/b"}},
         "Tavro upstream sync state slug is invalid: Invalid skill slug: a/b"},
        {{{"upstreamSourceUrl", " tavro-skills: demo "}}, ""},
        {{{"upstreamSource", " tavro"}, {"upstreamSourceUrl", "tavro-skills:demo"}},
         "Sync state upstreamSourceUrl must use https"},
        {{{"upstreamSource", "other"}, {"upstreamSourceUrl", "example.com/x"}},
         "Invalid sync state upstreamSourceUrl: relative URL without a base"},
        {{{"upstreamSource", "other"}, {"upstreamSourceUrl", "http://example.com/x"}},
         "Sync state upstreamSourceUrl must use https"},
        {{{"upstreamSource", "other"}, {"upstreamSourceUrl", "HTTPS://example.com/x"}}, ""},
        {{{"upstreamSource", "other"}, {"upstreamSourceUrl", "https://"}},
         "Invalid sync state upstreamSourceUrl: empty host"},
        {{{"upstreamSource", "tavro-ai"}, {"upstreamSourceUrl", raw}}, ""},
        {{{"upstreamSource", "tavro-ai"}, {"upstreamSourceUrl", "https://example.com/tavro-ai/tavro-skills/x"}},
         "Tavro upstream sync state must point at the canonical tavro-skills raw URL"},
        {{{"upstreamSource", "tavro-ai"},
          {"upstreamSourceUrl", "https://raw.githubusercontent.com/tavro-ai/tavro-skills/../../evil/x"}},
         "Tavro upstream sync state must point at the canonical tavro-skills raw URL"},
        {{{"managedFiles", {{"sub/SKILL.md", "a"}}}}, "Sync state managedFiles must include SKILL.md"},
        {{{"managedFiles", {{"SKILL.md", " "}}}}, "Sync state managedFiles entries must be non-empty"},
        {{{"managedFiles", {{"SKILL.md", "a"}, {"../x", "b"}}}},
         "Sync state managedFiles must use skill-relative paths"},
        {{{"managedFiles", {{"SKILL.md", "a"}, {"/etc/x", "b"}}}},
         "Sync state managedFiles must use skill-relative paths"},
        {{{"syncedRevision", " "}}, "Sync state syncedRevision cannot be empty"},
        {{{"syncedRevision", nullptr}}, ""},
        {{{"syncedRevision", "r1"}, {"extra", 1}}, ""},
    };
    for (auto const& c : cases) {
        // The state goes to a skill that is already installed, and each accepted case replaces the
        // file the one before it wrote.
        auto answer = caller.call(
            "write_skill_sync_state",
            json{{"skillsDir", skills.string()}, {"slug", "demo"}, {"stateJson", sync_state(c.changes).dump()}});
        if (c.error.empty()) {
            EXPECT_TRUE(answer.resolved()) << c.changes.dump() << answer.json;
        } else {
            EXPECT_EQ(answer.value(), c.error) << c.changes.dump();
        }
    }
    // The last case was accepted, so the file holds its state: the unknown key is dropped and the
    // revision kept.
    auto const last = install_read_text(skills / "demo" / ".tavro-sync.json");
    EXPECT_EQ(last.find("extra"), std::string::npos);
    EXPECT_NE(last.find("\"syncedRevision\": \"r1\""), std::string::npos);
    // Reading gives back the stored text as it is, while a skill that does not exist gives null.
    EXPECT_EQ(caller.call("read_skill_sync_state", json{{"skillsDir", skills.string()}, {"slug", "demo"}}).value(),
              last);
    EXPECT_EQ(caller.call("read_skill_sync_state", json{{"skillsDir", skills.string()}, {"slug", "none"}}).value(),
              nullptr);
}

TEST_F(SkillInstall, ThePayloadListingSkipsTheSkillFilesAndLinksInByteOrder) {
    auto const demo = skills / "demo";
    install_write_text(demo / "SKILL.md", "s");
    install_write_text(demo / ".tavro-sync.json", "{}");
    install_write_text(demo / ".tavro-recording" / "x", "r");
    install_write_text(demo / ".env", "e");
    install_write_text(demo / "B.txt", "B");
    install_write_text(demo / "b.txt", "b");
    install_write_text(demo / "a.c", "c");
    install_write_text(demo / "a" / "b", "ab");
    // Just the skill's own SKILL.md is left out. One in a subfolder is payload like any other
    // file.
    install_write_text(demo / "sub" / "SKILL.md", "nested");
    install_write_text(home.root() / "outside.txt", "secret");
    // One link leads to a file and one to a folder, both outside the skill. Neither the links nor
    // anything behind them may be listed.
    fs::create_symlink(home.root() / "outside.txt", demo / "link.txt");
    fs::create_directory_symlink(home.root(), demo / "escape");
    auto answer = caller.call("list_skill_payload_files", json{{"skillsDir", skills.string()}, {"slug", "demo"}});
    ASSERT_TRUE(answer.resolved()) << answer.json;
    std::vector<std::string> paths;
    for (auto const& file : answer.value())
        paths.push_back(file["path"]);
    // Whole path strings are compared by byte: "." (0x2E) sorts before "/" (0x2F), so "a.c" comes
    // before "a/b". Comparing folder by folder would turn these two around. The hidden .env is
    // listed.
    EXPECT_EQ(paths, (std::vector<std::string>{".env", "B.txt", "a.c", "a/b", "b.txt", "sub/SKILL.md"}));
    // The raw text is searched because parsing would lose the key order, path before contentB64.
    // "B" is 0x42, whose bits 010000 and 10 padded to 100000 give "Qg" and two padding signs.
    EXPECT_NE(answer.json.find(R"({"path":"B.txt","contentB64":"Qg=="})"), std::string::npos) << answer.json;
    // Here an unknown slug is an error, unlike the read commands, which answer null.
    EXPECT_EQ(caller.call("list_skill_payload_files", json{{"skillsDir", skills.string()}, {"slug", "nope"}}).value(),
              "Skill directory not found for slug: nope");
}

TEST_F(SkillInstall, TheInstallLogAppendsOneSortedLinePerFailure) {
    // Neither of the two folders exists, so the first call has to create them.
    auto const log = home.root() / "deep" / "er" / ".install-log.jsonl";
    // Two equal failures are logged, to show that the second line is added and does not replace
    // the first.
    for (int i = 0; i < 2; ++i) {
        auto answer = caller.call(
            "log_skill_install_failure",
            json{{"logPath", log.string()}, {"slug", "demo"}, {"phase", "install"}, {"missingFiles", {"a.py"}}});
        ASSERT_TRUE(answer.resolved()) << answer.json;
    }
    auto const text = install_read_text(log);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // The keys are in sorted order, so the timestamp comes last. The 61 characters compared
        // end inside its name, before the part that changes on each run.
        EXPECT_EQ(line.substr(0, 61), R"({"missingFiles":["a.py"],"phase":"install","slug":"demo","tim)");
        auto const stamp = json::parse(line)["timestamp"].get<std::string>();
        // A UTC time with milliseconds fits this: 10 characters of date, a "T", 12 of time and a
        // "Z" make 24.
        EXPECT_EQ(stamp.size(), 24u) << stamp;
        EXPECT_EQ(stamp.back(), 'Z');
    }
    EXPECT_EQ(count, 2);
    // The closing newline is what lets the next entry start on a line of its own.
    EXPECT_EQ(text.back(), '\n');
}

// Parsing needs no folder or command, so this test runs without the fixture.
TEST(SkillUrls, ReadTheSchemeHostAndPathAsTheUrlStandardDoes) {
    struct Case {
        std::string text;
        std::string scheme, host, path;
    };
    // Scheme and host are lowered while the path keeps its case. "/a/./b/../c" becomes "/a/c", and
    // "%2e%2e" counts as "..". Query, fragment, user and port do not show up in the fields
    // compared. An https URL without a path gets "/", while mailto has no host and keeps its text
    // as the path.
    std::vector<Case> const cases{
        {"  HTTPS://Raw.Example.COM/a/./b/../c?q#f ", "https", "raw.example.com", "/a/c"},
        {"https:\\\\host\\x\\y", "https", "host", "/x/y"},
        {"https://user:pw@host:8443", "https", "host", "/"},
        {"https://h/a/%2e%2e/b", "https", "h", "/b"},
        {"ht\ttps://h/p", "https", "h", "/p"},
        {"mailto:someone", "mailto", "", "someone"},
    };
    for (auto const& c : cases) {
        auto parsed = skills::parse_url(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(parsed->scheme, c.scheme) << c.text;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->path, c.path) << c.text;
    }
    // Each text breaks one rule: no scheme, a path alone, a scheme that starts with a digit, an
    // empty host, a port above 65535, and a space in the host.
    for (std::string text : {"no-scheme", "/path", "1http://x", "https://", "https://h:99999/", "https://a b/"})
        EXPECT_FALSE(skills::parse_url(text)) << text;
}

}  // namespace
}  // namespace tavro
