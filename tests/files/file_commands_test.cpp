// The page's file commands through the headless call path, on a temporary tree under the test's
// private home.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/file_opener.hpp"
#include "files/recording_file_opener.hpp"
#include "support/app_services.hpp"

namespace tavro::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs file commands by name with JSON arguments, as a page would, and compares both the answer
// text and what is then on disk. A call goes from the caller through the dispatcher to the command
// table, and the commands work on real files in a tree folder under the private home, which "~"
// also reaches. Opening and revealing go to a recording opener instead of a desktop program.
// Members are built in the order they are declared, after the AppServices base, so the dispatcher
// must stay ahead of the caller that uses it. The expected error texts carry Linux error numbers.
class FileCommandsTest : public testing::Test, public test::AppServices {
protected:
    FileCommandsTest() : test::AppServices(test::kSmallRuntime) {
        // The opener is registered before any command runs. The fixture keeps its own pointer to
        // the same recorder, so tests can read what was launched and make it fail.
        EXPECT_TRUE(states.put<FileOpener>(opener));
        fs::create_directories(dir);
    }

    CommandAnswer call(std::string const& name, json const& args) { return caller.call(name, args); }
    // The rejection text, or "ok: <answer>" when the call resolved.
    std::string outcome(std::string const& name, json const& args) {
        auto answer = call(name, args);
        if (answer.resolved()) return "ok: " + answer.json;
        // A rejection has to be a JSON string; any other type makes get throw and fails the test.
        return answer.value().get<std::string>();
    }
    std::string at(std::string const& name) const { return (dir / name).string(); }
    // A file that is missing reads as an empty string, so an empty result does not prove that the
    // file exists.
    static std::string contents(fs::path const& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next command looks. An existing file is replaced.
    static void write(fs::path const& path, std::string const& text) { std::ofstream(path, std::ios::binary) << text; }

    std::shared_ptr<test::RecordingFileOpener> opener = std::make_shared<test::RecordingFileOpener>();
    fs::path dir = home.home() / "tree";
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

// The names as the system lists them, to tell its order from ours.
std::vector<std::string> system_order(fs::path const& folder) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.c_str());
    // Entries come back unsorted, in the file system's own order. Each name is copied at once,
    // because the next readdir may reuse the entry.
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

TEST_F(FileCommandsTest, ListsFoldersFirstThenByLowerCasedNameKeepingTheSystemsOrderForEqualNames) {
    // "Readme" and "readme" become equal once lower-cased, which makes the tie. The byte 0xff is
    // not valid UTF-8, and its literal is split because b, a and d are hex digits that would
    // otherwise join the escape.
    for (auto name : {"b.txt", "a.txt", "Readme", "readme",
                      "\xff"
                      "bad"})
        write(dir / name, "x");
    fs::create_directories(dir / "Z");
    fs::create_directories(dir / "A");

    auto answer = call("list_directory", {{"path", dir.string()}});
    ASSERT_TRUE(answer.resolved()) << answer.json;
    std::vector<std::string> names;
    for (auto const& entry : answer.value())
        names.push_back(entry["name"]);
    std::vector<std::string> readmes;
    // The order of the tied pair differs between file systems, so it is read from the same folder
    // instead of being written into the test.
    for (auto const& name : system_order(dir))
        if (name == "Readme" || name == "readme") readmes.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Z", "a.txt", "b.txt", readmes[0], readmes[1],
                                               "\xEF\xBF\xBD"
                                               "bad"}));
    EXPECT_EQ(answer.value()[0].dump(), json({{"name", "A"}, {"path", at("A")}, {"is_directory", true}}).dump())
        << "keys in the record's order";
    // nlohmann::json sorts the keys of an object, so their order can only be seen in the raw text.
    // The answer starts with a bracket and a brace, which puts the first key at offset 2.
    EXPECT_EQ(answer.json.find("\"name\""), 2u) << answer.json;
    EXPECT_LT(answer.json.find("\"name\""), answer.json.find("\"path\""));
    EXPECT_LT(answer.json.find("\"path\""), answer.json.find("\"is_directory\""));
    // The path carries the replacement character too, so it no longer holds the bytes of the name
    // on disk.
    EXPECT_EQ(answer.value()[6]["path"], (dir / "\xEF\xBF\xBD"
                                                "bad")
                                             .string());
    // Messages repeat the path as the caller typed it, with "~" left in place.
    EXPECT_EQ(outcome("list_directory", {{"path", "~/tree/a.txt"}}), "Path is not a directory: ~/tree/a.txt");
}

TEST_F(FileCommandsTest, StrictBase64IsDecodedBeforeTheFileIsTouched) {
    write(dir / "kept.bin", "original");
    // Symbols are reported by their byte value: 10 is the newline after four good characters, 108
    // is the letter l. In "aGl=" that l stands for 37, binary 100101, whose last two bits belong
    // to no byte and must be zero; k, 36 or 100100, is the valid ending.
    struct Case {
        char const* label;
        std::string content;
        std::string expected;
    } const cases[] = {
        {"unpadded", "aGk", "File content is not valid base64: Invalid padding"},
        {"line break inside", "aGVs\nbG8=", "File content is not valid base64: Invalid symbol 10, offset 4."},
        {"non-zero trailing bits", "aGl=", "File content is not valid base64: Invalid last symbol 108, offset 2."},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(outcome("write_file_base64", {{"path", at("kept.bin")}, {"content", c.content}}), c.expected)
            << c.label;
        // Opening the file for writing would already have emptied it, so the old text shows that
        // decoding came first.
        EXPECT_EQ(contents(dir / "kept.bin"), "original") << c.label;
    }
    EXPECT_EQ(outcome("write_file_base64", {{"path", at("kept.bin")}, {"content", "aGk="}}), "ok: null");
    EXPECT_EQ(contents(dir / "kept.bin"), "hi");
    EXPECT_EQ(outcome("write_file_base64", {{"path", at("no/such/x")}, {"content", "aGk="}}),
              "Failed to write file: No such file or directory (os error 2)");
}

TEST_F(FileCommandsTest, CreateFileMakesParentsAndTruncatesWhereWriteFileNeedsThem) {
    EXPECT_EQ(outcome("write_file", {{"path", at("new/deeper/f.txt")}, {"content", "x"}}),
              "Failed to write file: No such file or directory (os error 2)");
    EXPECT_EQ(outcome("create_file", {{"path", "~/tree/new/deeper/f.txt"}, {"content", "héllo"}}), "ok: null");
    EXPECT_EQ(contents(dir / "new/deeper/f.txt"), "héllo");
    // Leaving out the content is allowed and means an empty file, even when the file already had
    // text.
    EXPECT_EQ(outcome("create_file", {{"path", at("new/deeper/f.txt")}}), "ok: null");
    EXPECT_EQ(fs::file_size(dir / "new/deeper/f.txt"), 0u) << "no content truncates";
    // A plain file in the place of a parent folder fails while the parents are being made. A
    // folder at the target path itself passes that step and fails only when the file is opened.
    write(dir / "plain", "x");
    EXPECT_EQ(outcome("create_file", {{"path", at("plain/f.txt")}}),
              "Failed to create directories: Not a directory (os error 20)");
    fs::create_directories(dir / "folder");
    EXPECT_EQ(outcome("create_file", {{"path", at("folder")}}), "Failed to create file: Is a directory (os error 21)");
}

TEST_F(FileCommandsTest, DeletesOnlyFilesAndEmptyFoldersNeverRecursively) {
    fs::create_directories(dir / "full/inner");
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "target");
    // The link counts as a directory because the check follows it, but the removal acts on the
    // link itself, so the system answers "Not a directory". Both the link and its target survive,
    // as the checks below confirm.
    fs::create_directory_symlink(dir / "target", dir / "link");
    write(dir / "f.txt", "x");
    struct Case {
        char const* path;
        // A missing path is handled as a file, which is why "gone" gets the file wording.
        std::string expected;
    } const cases[] = {
        {"full", "Failed to delete directory: Directory not empty (os error 39)"}, {"empty", "ok: null"},
        {"link", "Failed to delete directory: Not a directory (os error 20)"},     {"f.txt", "ok: null"},
        {"gone", "Failed to delete file: No such file or directory (os error 2)"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(outcome("delete_path", {{"path", at(c.path)}}), c.expected) << c.path;
    EXPECT_TRUE(fs::exists(dir / "full/inner"));
    EXPECT_FALSE(fs::exists(dir / "empty"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::exists(dir / "target"));
    EXPECT_FALSE(fs::exists(dir / "f.txt"));
}

TEST_F(FileCommandsTest, RenameReplacesTheTargetAndChecksFollowLinks) {
    write(dir / "a", "A");
    write(dir / "b", "B");
    EXPECT_EQ(outcome("rename_path", {{"oldPath", at("a")}, {"newPath", at("b")}}), "ok: null");
    EXPECT_EQ(contents(dir / "b"), "A");
    // The first rename already moved "a" away, so here the source is missing. In the next call the
    // source exists and the target's parent does not; the system gives the same error for both.
    EXPECT_EQ(outcome("rename_path", {{"oldPath", at("a")}, {"newPath", at("c")}}),
              "Failed to rename: No such file or directory (os error 2)");
    EXPECT_EQ(outcome("rename_path", {{"oldPath", at("b")}, {"newPath", at("no/c")}}),
              "Failed to rename: No such file or directory (os error 2)");

    fs::create_directory_symlink(dir, home.home() / "link-to-tree");
    // The link is there but its target is not. Since the checks follow links, it counts as not
    // existing.
    fs::create_symlink(dir / "gone", dir / "dangling");
    struct Case {
        std::string path;
        bool exists;
        bool directory;
    } const cases[] = {
        {"~/tree", true, true}, {"~/link-to-tree", true, true}, {at("b"), true, false}, {at("dangling"), false, false},
        {"", false, false},     {at("none"), false, false},
    };
    for (auto const& c : cases) {
        // An empty path is simply false for these two queries, while the commands in the list
        // below reject it.
        EXPECT_EQ(call("path_exists", {{"path", c.path}}).json, c.exists ? "true" : "false") << c.path;
        EXPECT_EQ(call("is_directory", {{"path", c.path}}).json, c.directory ? "true" : "false") << c.path;
    }
    for (auto const& name :
         {"read_file", "delete_path", "create_directory", "list_directory", "reveal_in_file_manager"})
        EXPECT_EQ(outcome(name, {{"path", ""}}), "Path is empty") << name;
}

TEST_F(FileCommandsTest, OpensAndRevealsThroughTheOpenerWithTheirRefusals) {
    write(dir / "doc.txt", "x");
    EXPECT_EQ(outcome("open_path_with_default_app", {{"path", "~/tree"}}), "Path is a directory: ~/tree");
    EXPECT_EQ(outcome("open_path_with_default_app", {{"path", "~/tree/none"}}), "Path does not exist: ~/tree/none");
    // Checked before the first successful open, while any entry could only have come from a
    // refused call.
    EXPECT_TRUE(opener->opened().empty()) << "a refusal launches nothing";
    EXPECT_EQ(outcome("open_path_with_default_app", {{"path", "~/tree/doc.txt"}}), "ok: null");
    // The opener receives the full path with "~" expanded, unlike the messages, which keep the
    // typed form.
    EXPECT_EQ(opener->opened(), std::vector<std::string>{at("doc.txt")});

    EXPECT_EQ(outcome("reveal_in_file_manager", {{"path", "~/tree/doc.txt"}}), "ok: null");
    EXPECT_EQ(opener->revealed(), std::vector<std::string>{at("doc.txt")});

    // The path is valid in both calls below, so the failure can only come from the opener; each
    // command puts its own prefix before the opener's text.
    opener->fail_with("no launcher here");
    EXPECT_EQ(outcome("open_path_with_default_app", {{"path", at("doc.txt")}}),
              "Failed to open file with default app: no launcher here");
    EXPECT_EQ(outcome("reveal_in_file_manager", {{"path", at("doc.txt")}}),
              "Failed to reveal in file manager: no launcher here");
}

}  // namespace
}  // namespace tavro::files
