// The code chunker's rules as a table of small sources: which lines open an item, where it ends,
// its kind and name, the minimum size and the fallback to fixed blocks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "search/chunker.hpp"

namespace tavro::search {
namespace {

struct Span {
    int start;
    int end;
    ChunkKind kind;
    std::optional<std::string> name;
    bool operator==(Span const&) const = default;
};

void PrintTo(Span const& span, std::ostream* out) {
    *out << "{" << span.start << "-" << span.end << " " << chunk_kind_text(span.kind) << " "
         << span.name.value_or("<none>") << "}";
}

std::string lines(std::vector<std::string> const& parts) {
    std::string out;
    for (auto const& part : parts)
        out += part + "\n";
    return out;
}

std::string numbered(int count, std::string const& stem = "x := ") {
    std::string out;
    for (int i = 1; i <= count; ++i)
        out += stem + std::to_string(i) + "\n";
    return out;
}

// An item: its opening line, `body` plain lines and a closing line.
std::string item(std::string const& opener, int body, std::string const& closer = "}") {
    std::string out = opener + "\n";
    for (int i = 0; i < body; ++i)
        out += "    let v = " + std::to_string(i) + ";\n";
    return out + closer + "\n";
}

struct Case {
    char const* label;
    char const* language;
    std::string text;
    std::vector<Span> expected;
};

std::vector<Case> cases() {
    using enum ChunkKind;
    return {
        {"an empty text", "rust", "", {}},
        {"four lines in any language", "go", numbered(4), {}},
        {"five plain lines make one file chunk", "go", numbered(5), {{1, 5, File, std::nullopt}}},
        {"101 lines: a block and one line", "go", numbered(101), {{1, 100, Block, {}}, {101, 101, Block, {}}}},
        {"200 lines: exactly two blocks", "go", numbered(200), {{1, 100, Block, {}}, {101, 200, Block, {}}}},
        {"no final newline still counts the last line", "toml", "a\nb\nc\nd\ne", {{1, 5, File, {}}}},
        {"a 4-line function falls back to the whole file",
         "rust",
         "use a;\n" + item("fn short() {", 2) + "\n",
         {{1, 6, File, {}}}},
        {"a 6-line function among 50 use lines",
         "rust",
         numbered(50, "use m") + item("pub async fn load_all(x: u8) {", 4),
         {{51, 56, Function, "load_all"}}},
        {"mod tests; stays open up to the first closing line",
         "rust",
         lines({"mod tests;", "use super::*;", "fn a() {", "    let x = 1;", "    x", "}", "fn b() {", "}"}),
         {{1, 6, Module, "tests"}}},
        {"pub(crate) fn opens nothing", "rust", item("pub(crate) fn x() {", 5), {{1, 7, File, {}}}},
        {"const fn opens nothing", "rust", item("const fn x() {", 5), {{1, 7, File, {}}}},
        {"unsafe fn opens nothing", "rust", item("unsafe fn x() {", 5), {{1, 7, File, {}}}},
        {"trait opens nothing", "rust", item("trait T {", 5), {{1, 7, File, {}}}},
        {"an attribute opens nothing", "rust", item("#[derive(Debug)]", 5), {{1, 7, File, {}}}},
        {"a comment opens nothing", "rust", item("// fn x() {", 5), {{1, 7, File, {}}}},
        {"impl ... for names the type after for",
         "rust",
         item("impl Display for Report {", 3),
         {{1, 5, Class, "Report"}}},
        {"a generic impl keeps its parameters", "rust", item("impl<T> Stack<T> {", 3), {{1, 5, Class, "Stack<T>"}}},
        {"a bare impl has the empty name", "rust", item("impl {", 3), {{1, 5, Class, ""}}},
        {"structs, enums and modules",
         "rust",
         item("pub struct Point {", 3) + item("enum Shape {", 3) + item("pub mod geometry {", 3),
         {{1, 5, Class, "Point"}, {6, 10, Class, "Shape"}, {11, 15, Module, "geometry"}}},
        {"names take letters and digits of any script",
         "rust",
         item("fn größe_2() {", 3),
         {{1, 5, Function, "größe_2"}}},
        {"lines are trimmed of Unicode white space", "rust", item("\u3000fn wide() {", 3), {{1, 5, Function, "wide"}}},
        {"impl words part at any White_Space",
         "rust",
         item("impl Display\u2003for\u3000Report\u00a0{", 3),
         {{1, 5, Class, "Report"}}},
        {"a line of 256 closing braces ends the item",
         "rust",
         lines({"fn big() {", "    a();", "    b();", "    c();", std::string(256, '}'), "    d();", "}"}),
         {{1, 5, Function, "big"}}},
        {"a line of 256 opening braces keeps it open",
         "rust",
         lines({"fn big() {", std::string(256, '{'), "    a();", "    }", std::string(256, '}'), "    b();", "}"}),
         {{1, 5, Function, "big"}}},
        {"an async arrow constant is a function",
         "typescript",
         item("export const handler = async (event) => {", 3, "};"),
         {{1, 5, Function, "handler"}}},
        {"a plain constant opens nothing", "typescript", item("const x = 1;", 5, "}"), {{1, 7, File, {}}}},
        {"a type alias ends on its closing line",
         "typescript",
         lines({"type Props = {", "  a: string;", "  b: number;", "  c: boolean;", "};", "const after = 2;"}),
         {{1, 5, Class, "Props"}}},
        {"a one-line arrow is too short",
         "typescript",
         "const f = (a) => a + 1;\n" + item("function g() {", 4),
         {{2, 7, Function, "g"}}},
        {"export default class has no name",
         "typescript",
         item("export default class {", 3),
         {{1, 5, Class, std::nullopt}}},
        {"export default function opens nothing",
         "typescript",
         item("export default function main() {", 5),
         {{1, 7, File, {}}}},
        {"interfaces and block comments",
         "javascript",
         lines({"/* function hidden() {", " * class Hidden {", " */"}) + item("export interface Shape {", 3),
         {{4, 8, Class, "Shape"}}},
        {"a python function keeps the blank line before the next statement",
         "python",
         lines({"def load(path):", "    a = 1", "    b = 2", "    c = 3", "    d = 4", "    e = 5", "    return a", "",
                "load('x')"}),
         {{1, 8, Function, "load"}}},
        {"a python class holds its methods; a column-0 comment ends it",
         "python",
         lines({"class Store:", "    def get(self):", "        return 1", "", "    def put(self):", "        pass",
                "# helpers", "async def fetch():", "    a = 1", "    b = 2", "    c = 3", "    return a"}),
         {{1, 6, Class, "Store"}, {8, 12, Function, "fetch"}}},
        {"an unknown language takes the fixed blocks", "shell", item("function f() {", 5), {{1, 7, File, {}}}},
    };
}

void PrintTo(Case const& c, std::ostream* out) { *out << c.label; }

class ChunkerCases : public testing::TestWithParam<Case> {};

TEST_P(ChunkerCases, FindTheExpectedItems) {
    auto const& c = GetParam();
    std::vector<Span> actual;
    for (auto const& chunk : chunk_source(c.text, c.language))
        actual.push_back({chunk.start_line, chunk.end_line, chunk.chunk_type, chunk.symbol_name});
    EXPECT_EQ(actual, c.expected) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkerCases, testing::ValuesIn(cases()),
                         [](auto const& info) { return "case_" + std::to_string(info.index); });

TEST(Chunker, JoinsTheLinesOfAChunkWithoutCarriageReturns) {
    auto const chunks = chunk_source("fn a() {\r\n    one();\r\n    two();\r\n    three();\r\n}\r\n", "rust");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].content, "fn a() {\n    one();\n    two();\n    three();\n}");
    // One carriage return among plain line ends.
    auto const mixed = chunk_source("fn a() {\n    one();\n    two();\r\n    three();\n}\nrest\n", "rust");
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].content, "fn a() {\n    one();\n    two();\n    three();\n}");
}

TEST(Chunker, NamesTheLanguageByExtension) {
    struct Row {
        char const* path;
        std::optional<std::string> language;
    };
    Row const rows[] = {{"a.TS", "typescript"},     {"a.ts", "typescript"},         {"x.tsx", "typescript"},
                        {"src/main.RS", "rust"},    {"Makefile", std::nullopt},     {".gitignore", std::nullopt},
                        {".eslintrc.json", "json"}, {"dir.d/README", std::nullopt}, {"a.", std::nullopt},
                        {"q.Yml", "yaml"},          {"notes.txt", std::nullopt}};
    for (auto const& row : rows)
        EXPECT_EQ(detect_language(row.path), row.language) << row.path;
}

TEST(Chunker, TakesTheIdentifierBetweenTheFirstTwoKeywords) {
    EXPECT_EQ(extract_identifier_after("pub async fn load_all(", "fn "), "load_all");
    EXPECT_EQ(extract_identifier_after("  const x = (", "const "), "x");
    EXPECT_EQ(extract_identifier_after("fn (", "fn "), std::nullopt);
    EXPECT_EQ(extract_identifier_after("let y = 2", "fn "), std::nullopt);
}

}  // namespace
}  // namespace tavro::search
