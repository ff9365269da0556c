// Project file discovery through the page's commands, on temporary trees: the ignore list, the
// extension rule, the size limit, non-UTF-8 content, relative paths, links (followed, cyclic,
// dangling), fingerprints, one file's chunks and the estimate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_harness.hpp"
#include "commands/command_dispatcher.hpp"
#include "search/code_index.hpp"

namespace tavro::search::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Works on a "proj" folder inside the temporary home. The folder does not exist until the first
// write() creates it along with the parents of the file.
class DiscoveryTest : public CommandHarness {
protected:
    fs::path root() const { return home.root() / "proj"; }
    void write(std::string const& relative, std::string const& content = "fn main() {}\n") {
        auto const path = root() / relative;
        fs::create_directories(path.parent_path());
        // Binary mode keeps the bytes as given, which the size and hash checks rely on. The stream
        // is a temporary, so the file is flushed and closed before the next statement runs.
        std::ofstream(path, std::ios::binary) << content;
    }
    json discover(std::string const& project) { return resolve("discover_project_files", {{"projectPath", project}}); }
    // A set makes the comparison independent of the order in which the folder is walked. It would
    // also hide a path listed twice.
    std::set<std::string> relative_paths(std::string const& project) {
        std::set<std::string> out;
        for (auto const& file : discover(project))
            out.insert(file["relative_path"].get<std::string>());
        return out;
    }
    // The relative path, size and hash are made up and do not fit the file, so a test can tell a
    // record that is passed through from one that is computed again.
    json record(std::string const& path, std::string const& language = "go") {
        return {{"path", path}, {"relative_path", "r"}, {"language", language}, {"size", 1}, {"hash", "h"}};
    }
};

TEST_F(DiscoveryTest, ListsOnlyTheFilesOutsideTheIgnoreList) {
    write("src/main.rs", "fn main() {}\n");
    write("dist/app.js");
    write("web/app.min.js");
    write("web/app.js.map");
    write("web/node_modules/index.js");
    write("web/Cargo.lock");
    auto const hash = fingerprint("fn main() {}\n");
    // Comparing the raw text also fixes the order of the members. The size of 13 is the 12 visible
    // characters plus the line break.
    EXPECT_EQ(text("discover_project_files", {{"projectPath", root().string()}}),
              R"([{"path":")" + (root() / "src/main.rs").string() +
                  R"(","relative_path":"src/main.rs","language":"rust","size":13,"hash":")" + hash + R"("}])");
    EXPECT_EQ(resolve("compute_file_hash", {{"content", "fn main() {}\n"}}), hash);
}

TEST_F(DiscoveryTest, NeedsAnExtensionAndMatchesIgnoredNamesWhole) {
    write("README", "read me");
    // A leading dot does not start an extension, so .bashrc has none, while .eslintrc.json has
    // "json".
    write(".bashrc", "x");
    write(".eslintrc.json", "{}");
    write("env/a.rs");
    write(".env", "A=1");
    // Only a whole name is ignored: "env" is skipped and "environment" is not. A folder that
    // starts with a dot is still walked.
    write("environment/b.rs");
    write(".hidden/c.py", "x = 1\n");
    EXPECT_EQ(relative_paths(root().string()),
              (std::set<std::string>{".eslintrc.json", "environment/b.rs", ".hidden/c.py"}));
    for (auto const& file : discover(root().string())) {
        if (file["relative_path"] == ".eslintrc.json") {
            EXPECT_EQ(file["language"], "json");
        }
    }
}

TEST_F(DiscoveryTest, KeepsFilesUpToTenMebibytesOfUtf8) {
    write("exact.md", "");
    // Growing the file fills it with zero bytes, which are valid UTF-8, so size alone decides. 10
    // x 1024 x 1024 is 10,485,760 bytes, the last size accepted.
    fs::resize_file(root() / "exact.md", 10'485'760);
    write("over.md", "");
    fs::resize_file(root() / "over.md", 10'485'761);
    // A lone 0xE9 byte is not valid UTF-8; the next file holds the same letter in its two-byte
    // form.
    write("latin1.rs", "// caf\xe9\n");
    write("ok.rs", "// caf\xc3\xa9\n");
    EXPECT_EQ(relative_paths(root().string()), (std::set<std::string>{"exact.md", "ok.rs"}));
}

TEST_F(DiscoveryTest, MakesRelativePathsByWholeComponents) {
    write("src/a.ts", "let a = 1;\n");
    EXPECT_EQ(relative_paths(root().string()), std::set<std::string>{"src/a.ts"});
    // A trailing slash on the project path must change neither the relative path nor the full one,
    // which would otherwise show a doubled slash.
    auto const slashed = discover(root().string() + "/");
    ASSERT_EQ(slashed.size(), 1u);
    EXPECT_EQ(slashed[0]["relative_path"], "src/a.ts");
    EXPECT_EQ(slashed[0]["path"], (root() / "src/a.ts").string());
    EXPECT_EQ(discover((root() / "missing").string()), json::array()) << "an unreadable folder gives nothing";
}

TEST_F(DiscoveryTest, FollowsLinksAndEndsOnLinkCycles) {
    write("lib/x.rs");
    fs::create_directory_symlink(root() / "lib", root() / "alias");
    // Both links lead from lib back to the root, one by an absolute target and one by "..",
    // resolved from the link's own folder. The walk must end there and not list paths such as
    // lib/up/lib/x.rs.
    fs::create_directory_symlink(root(), root() / "lib" / "up");
    fs::create_directory_symlink("..", root() / "lib" / "parent");
    fs::create_symlink(root() / "nowhere.rs", root() / "dead.rs");
    fs::create_symlink(root() / "lib" / "x.rs", root() / "same.rs");
    // A file reached by two routes is listed under each of them; only the way back into a folder
    // above is cut. The dangling link is left out.
    EXPECT_EQ(relative_paths(root().string()), (std::set<std::string>{"lib/x.rs", "alias/x.rs", "same.rs"}));
}

TEST_F(DiscoveryTest, FingerprintsContentWithoutLeadingZeros) {
    // Literal digits catch a change of the hash itself. The first test would miss it, since it
    // compares two results of the program's own hashing.
    EXPECT_EQ(resolve("compute_file_hash", {{"content", "abc"}}), "ef09e0f4895a251d");
    EXPECT_EQ(resolve("compute_file_hash", {{"content", ""}}), "30406ea523c53def");
}

TEST_F(DiscoveryTest, EstimatesChunksAndTokensOfTheReadableFiles) {
    // One chunk of 403 bytes: four lines of 80, one of 79, and the four line breaks between them.
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += std::string(80, 'a') + "\n";
    text += std::string(79, 'b') + "\n";
    write("one.go", text);
    auto const file = record((root() / "one.go").string());
    // The answer is a pair of chunks and tokens. The tokens are the bytes divided by four, rounded
    // down: 403 / 4 gives 100.
    EXPECT_EQ(resolve("estimate_indexing", {{"files", {file}}}), json({1, 100}));
    auto const gone = record((root() / "gone.go").string());
    EXPECT_EQ(resolve("estimate_indexing", {{"files", {gone}}}), json({0, 0}));
    // The unreadable file adds nothing and does not fail the call, and a file listed twice counts
    // twice.
    EXPECT_EQ(resolve("estimate_indexing", {{"files", {gone, file, file}}}), json({2, 200}));
}

TEST_F(DiscoveryTest, ChunksOneFileWithTheRecordsLanguageAndKeepsTheRecord) {
    write("a.rs", "def f():\n    a = 1\n    b = 2\n    c = 3\n    return a\n");
    // The record says python although the name ends in .rs, and the Python function is found, so
    // the record's language decides. The stale size and hash come back untouched.
    auto file = record((root() / "a.rs").string(), "python");
    file["size"] = 999;
    file["hash"] = "stale";
    EXPECT_EQ(text("chunk_file", {{"file", file}}),
              R"({"file":{"path":")" + file["path"].get<std::string>() +
                  R"(","relative_path":"r","language":"python","size":999,"hash":"stale"},)"
                  R"("chunks":[{"start_line":1,"end_line":5,)"
                  R"("content":"def f():\n    a = 1\n    b = 2\n    c = 3\n    return a",)"
                  R"("chunk_type":"function","symbol_name":"f"}]})");

    auto const gone = (root() / "gone.rs").string();
    EXPECT_EQ(reject("chunk_file", {{"file", record(gone)}}),
              "Failed to read file " + gone + ": No such file or directory (os error 2)");
}

TEST_F(DiscoveryTest, ReadsTheRecordStrictlyAsAnObjectOrFiveValues) {
    write("a.go", "a\nb\nc\nd\ne\n");
    auto const path = (root() / "a.go").string();
    // As an array the record is positional: path, relative path, language, size, hash.
    auto const as_array = resolve("chunk_file", {{"file", {path, "a.go", "go", 10, "h"}}});
    EXPECT_EQ(as_array["file"]["relative_path"], "a.go");
    // Text without a recognised symbol becomes a chunk of type "file" with a null symbol name.
    EXPECT_EQ(as_array["chunks"][0]["chunk_type"], "file");
    EXPECT_TRUE(as_array["chunks"][0]["symbol_name"].is_null());

    auto missing = record(path);
    missing.erase("hash");
    missing["extra"] = true;
    EXPECT_EQ(reject("chunk_file", {{"file", missing}}),
              "invalid args `file` for command `chunk_file`: missing field `hash`");
    // Sent as raw text because a JSON object in memory cannot hold the same key twice.
    auto const twice =
        caller->call("chunk_file", CommandPayload::from_text(R"({"file":{"path":"a","path":"b","relative_path":"r",)"
                                                             R"("language":"go","size":1,"hash":"h"}})"));
    ASSERT_FALSE(twice.resolved());
    EXPECT_NE(twice.json.find("duplicate field `path`"), std::string::npos) << twice.json;
    // An array of two values is refused, so the positional form cannot leave out its tail.
    EXPECT_NE(reject("estimate_indexing", {{"files", json::array({json::array({path, "a.go"})})}}).find("invalid args"),
              std::string::npos);
}

}  // namespace
}  // namespace tavro::search::test
