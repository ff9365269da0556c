// Source outlines with the pinned grammars: the Rust and TypeScript declaration rules, the
// language by extension, files read on the blocking pool and batches in input order, and a
// grammar the run-time refuses.
#include <gtest/gtest.h>

#include <tree_sitter/parser.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "command_harness.hpp"
#include "search/indexer.hpp"
#include "search/source_outline.hpp"

namespace tavro::search::test {
namespace {

using nlohmann::json;

// Flattens each item to [kind, name, signature, start line, end line], so a whole outline compares
// with one table, order included. Starting from json::array() keeps an outline without items an
// empty array instead of null.
json items(json const& outline) {
    json out = json::array();
    for (auto const& item : outline["items"])
        out.push_back({item["kind"], item["name"], item["signature"], item["start_line"], item["end_line"]});
    return out;
}

// Sends sources and files through the registered commands, so these tests cover the argument
// handling and error texts as well as the outline itself.
class OutlineTest : public CommandHarness {
protected:
    json outline(std::string const& path, std::string const& source) {
        return resolve("tavro_index_source", {{"path", path}, {"source", source}});
    }
    // Binary mode keeps the bytes exactly as given. The temporary stream closes at the end of its
    // statement, so the content is on disk before the path is handed to a command.
    std::string write(std::string const& name, std::string const& content) {
        auto const path = home.root() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
};

TEST_F(OutlineTest, ListsTheTopLevelRustDeclarations) {
    auto const source =
        "use std::io;\n"
        "#[derive(Debug)]\n"
        "pub struct Point { x: i32 }\n"
        "impl Display for Point {\n"
        "    fn fmt(&self, f: &mut Formatter) -> Result {\n"
        "        Ok(())\n"
        "    }\n"
        "}\n"
        "// a comment\n"
        "mod outer {\n"
        "    fn inner() {}\n"
        "}\n"
        "pub fn long(\n"
        "    a: u8,\n"
        ") -> u8 {\n"
        "    a\n"
        "}\n"
        "pub use self::a;\n"
        "enum Shape { Round }\n"
        "trait Draw {}\n"
        "impl<T> Stack<T> for Vec<T> {}\n"
        "const LIMIT: u8 = 3;\n";
    // The upper-case extension shows that the lookup ignores case.
    auto const answer = outline("src/main.RS", source);
    EXPECT_EQ(answer["language"], "rust");
    EXPECT_EQ(items(answer), json::parse(R"([
        ["import", "std::io", "use std::io;", 1, 1],
        ["struct", "Point", "pub struct Point { x: i32 }", 3, 3],
        ["impl", "Point", "impl Display for Point {", 4, 8],
        ["module", "outer", "mod outer {", 10, 12],
        ["function", "long", "pub fn long(", 13, 17],
        ["import", "pub use self::a", "pub use self::a;", 18, 18],
        ["enum", "Shape", "enum Shape { Round }", 19, 19],
        ["trait", "Draw", "trait Draw {}", 20, 20],
        ["impl", "Vec<T", "impl<T> Stack<T> for Vec<T> {}", 21, 21]
    ])"));
}

TEST_F(OutlineTest, ListsTheTopLevelTypeScriptDeclarations) {
    auto const source =
        "import { a } from './a';\n"
        "export const first = 1, second = 2;\n"
        "let x;\n"
        "const { c, d } = obj;\n"
        "export interface Shape {\n"
        "  area(): number;\n"
        "}\n"
        "type Props = { a: string };\n"
        "export class View {}\n"
        "function main() {}\n"
        "main();\n";
    auto const answer = outline("view.ts", source);
    EXPECT_EQ(answer["language"], "typescript");
    // Signatures leave out the leading "export". A declaration with several variables gives one
    // item, named after the first, so second is absent. A let is listed as const, and a
    // destructured declaration takes its whole pattern as the name.
    EXPECT_EQ(items(answer), json::parse(R"([
        ["import", "{ a } from './a'", "import { a } from './a';", 1, 1],
        ["const", "first", "const first = 1, second = 2;", 2, 2],
        ["const", "x", "let x;", 3, 3],
        ["const", "{ c, d }", "const { c, d } = obj;", 4, 4],
        ["interface", "Shape", "interface Shape {", 5, 7],
        ["type", "Props", "type Props = { a: string };", 8, 8],
        ["class", "View", "class View {}", 9, 9],
        ["function", "main", "function main() {}", 10, 10]
    ])"));
}

TEST_F(OutlineTest, ChoosesTheGrammarByExtension) {
    auto const tsx = outline("ui/view.tsx", "export function View() {\n  return <div className=\"a\" />;\n}\n");
    EXPECT_EQ(tsx["language"], "tsx");
    EXPECT_EQ(items(tsx), json::parse(R"([["function", "View", "function View() {", 1, 3]])"));
    // The content is valid Rust, yet the .txt extension alone decides the refusal.
    EXPECT_EQ(reject("tavro_index_source", {{"path", "notes.txt"}, {"source", "fn a() {}"}}),
              "unsupported source language for outline: notes.txt");
    EXPECT_EQ(reject("tavro_index_source", {{"path", "app.js"}, {"source", "function a() {}"}}),
              "unsupported source language for outline: app.js");
    EXPECT_EQ(reject("tavro_index_source", {{"path", "Makefile"}, {"source", ""}}),
              "unsupported source language for outline: Makefile");
    // An empty source is no error: it gives the language and an empty list.
    EXPECT_EQ(text("tavro_index_source", {{"path", "empty.rs"}, {"source", ""}}), R"({"language":"rust","items":[]})");
    EXPECT_NE(text("tavro_index_source", {{"path", "a.rs"}}).find("missing required key source"), std::string::npos);
}

TEST_F(OutlineTest, OutlinesASourceWithSyntaxErrors) {
    auto const answer = outline("broken.rs", "fn ok() {}\nfn broken( {\n");
    // Must stop here when the list is empty, because indexing a const json array past its end is
    // undefined behaviour.
    ASSERT_FALSE(answer["items"].empty()) << answer.dump();
    EXPECT_EQ(answer["items"][0]["name"], "ok");
}

TEST_F(OutlineTest, ReadsFilesAndAnswersABatchInInputOrder) {
    auto const rust = write("a.rs", "fn a() {}\n");
    auto const ts = write("b.ts", "class B {}\n");
    // Never created, so reading it fails with the system's "not found" error.
    auto const missing = (home.root() / "missing.rs").string();
    EXPECT_EQ(items(resolve("tavro_index_file", {{"path", rust}})),
              json::parse(R"([["function","a","fn a() {}",1,1]])"));
    EXPECT_EQ(reject("tavro_index_file", {{"path", missing}}),
              "failed to read " + missing + ": No such file or directory (os error 2)");
    // The byte 0xE9 opens a three-byte UTF-8 sequence, but a newline follows instead of a
    // continuation byte, so the file is not valid UTF-8.
    auto const latin1 = write("c.rs", "// caf\xe9\n");
    EXPECT_EQ(reject("tavro_index_file", {{"path", latin1}}),
              "failed to read " + latin1 + ": stream did not contain valid UTF-8");

    // The missing file sits in the middle to show that one failure neither ends the batch nor
    // shifts later answers. Each entry repeats its path and leaves either the outline or the error
    // null.
    auto const batch = resolve("tavro_batch_index_files", {{"paths", {rust, missing, ts}}});
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]["path"], rust);
    EXPECT_EQ(batch[0]["outline"]["language"], "rust");
    EXPECT_TRUE(batch[0]["error"].is_null());
    EXPECT_EQ(batch[1]["path"], missing);
    EXPECT_TRUE(batch[1]["outline"].is_null());
    EXPECT_TRUE(batch[1]["error"].get<std::string>().starts_with("failed to read ")) << batch[1];
    EXPECT_EQ(batch[2]["outline"]["items"][0]["name"], "B");
    EXPECT_EQ(resolve("tavro_batch_index_files", {{"paths", json::array()}}), json::array());
}

TEST_F(OutlineTest, RefusesWhatIsNotARegularFileAndWhatIsTooLargeAtOnce) {
    auto const fifo = (home.root() / "pipe.rs").string();
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a reader that just opened the path would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto const folder = (home.root() / "folder.rs").string();
    std::filesystem::create_directory(folder);
    // One byte over the limit is enough to be refused.
    auto const large = write("large.rs", std::string(kMaxReadFileBytes + 1, 'a'));
    struct Refusal {
        std::string path, reason;
    };
    // /dev/zero has no end and no known extension. It still gets the file-kind message, so the
    // file is checked before its language is.
    for (auto const& [path, reason] :
         {Refusal{fifo, "not a regular file"}, Refusal{"/dev/zero", "not a regular file"},
          Refusal{folder, "not a regular file"}, Refusal{large, "file is larger than 10485760 bytes"}}) {
        EXPECT_EQ(reject("tavro_index_file", {{"path", path}}), "failed to read " + path + ": " + reason);
    }
    // The direct lane's reader too: a FIFO without a writer never holds it.
    EXPECT_EQ(
        reject("chunk_file",
               {{"file", {{"path", fifo}, {"relative_path", "p"}, {"language", "rust"}, {"size", 1}, {"hash", "h"}}}}),
        "Failed to read file " + fifo + ": not a regular file");
}

// More blocking threads than the batch may use, so an unbounded batch would show.
class WideOutlineTest : public CommandHarness {
protected:
    WideOutlineTest() : CommandHarness(RuntimeOptions{.worker_threads = 4, .blocking_threads = 32}) {}
    // The hold is set through a free function and not kept in the fixture, so it is cleared here,
    // which also happens when an assertion ends the test early.
    ~WideOutlineTest() override { hold_reads_for_testing(std::chrono::milliseconds(0)); }
};

TEST_F(WideOutlineTest, ABatchReadsAtMostEightFilesAtOnceAndAnswersInOrder) {
    json paths = json::array();
    for (int i = 0; i < 100; ++i) {
        auto const path = home.root() / ("f" + std::to_string(i) + ".rs");
        // Each function carries its file's number, so an outline attached to the wrong path shows
        // up even when the paths themselves are in order.
        std::ofstream(path) << "fn f" << i << "() {}\n";
        paths.push_back(path.string());
    }
    // Tiny files could be read so fast that no two reads overlap. Holding the reads for 20 ms
    // makes them pile up, so the peak reflects the batch's own limit.
    hold_reads_for_testing(std::chrono::milliseconds(20));
    auto const batch = resolve("tavro_batch_index_files", {{"paths", paths}});
    ASSERT_EQ(batch.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(batch[i]["path"], paths[i]);
        EXPECT_EQ(batch[i]["outline"]["items"][0]["name"], "f" + std::to_string(i));
    }
    EXPECT_LE(peak_concurrent_reads_for_testing(), 8);
    // Without this lower bound, a batch that read its files one by one would also satisfy the
    // limit of 8.
    EXPECT_GT(peak_concurrent_reads_for_testing(), 1);
}

TEST(SourceOutline, RefusesAGrammarOfAnotherVersionWithoutParsing) {
    // Changes a shallow copy, so the shared Rust grammar keeps its version for other tests. The
    // copy must outlive the call that receives its address.
    TSLanguage newer = *rust_grammar();
    newer.version = 15;
    auto const refused = build_outline_with(&newer, "rust", "main.rs", "fn main() {}\n");
    ASSERT_FALSE(refused);
    // Only the prefix is compared; the reason after it is left open.
    EXPECT_TRUE(refused.error().message.starts_with("failed to load rust grammar: ")) << refused.error().message;
}

TEST(SourceOutline, GivesUpAParseThatTakesLongerThanItsTimeout) {
    std::string source;
    // Enough functions that parsing them cannot finish within the one microsecond allowed below.
    for (int i = 0; i < 20'000; ++i)
        source += "fn f" + std::to_string(i) + "() { let x = (((1))); }\n";
    auto const cut = build_outline_with(rust_grammar(), "rust", "big.rs", source, std::chrono::microseconds(1));
    ASSERT_FALSE(cut);
    // The limit is reported in whole milliseconds, so 1 microsecond becomes 1 / 1000 = 0.
    EXPECT_EQ(cut.error().message, "failed to parse big.rs: it took longer than 0 ms");
    // The same source under the default timeout gives one item per function, which shows that the
    // time limit, not the text, caused the failure above.
    auto const whole = build_outline_with(rust_grammar(), "rust", "big.rs", source);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->items.size(), 20'000U);
}

}  // namespace
}  // namespace tavro::search::test
