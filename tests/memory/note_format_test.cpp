// The pure rules of memory notes: which files are taken, how one is read, the statements its row
// travels in and how a result row maps back.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "memory/note_interceptor.hpp"
#include "memory/tavro_db.hpp"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

// A path is taken when its parent directory is exactly "memory", its name ends in exactly ".md"
// with something before it, and the name is not "memory.md" in any letter case. The last rule
// folds case while the other two do not: "Memory.md" is refused as the index, "notes.MD" for its
// extension and "Memory/x.md" for its directory. Only the direct parent counts, so
// "memory/.quarantine/x.md" is refused though "memory" stands higher up. Bytes that are not UTF-8
// refuse the path, in the name or in the directory.
TEST(MemoryNotes, WhichPathsAreTaken) {
    struct PathCase {
        char const* path;
        bool taken;
    };
    PathCase const cases[] = {
        {"/r/-p/memory/feedback.md", true},
        {"memory/a.b.md", true},
        {"/r/-p/deep/er/memory/x.md", true},  // depth plays no part
        {"/r/-p/memory/MEMORY.md", false},
        {"/r/-p/memory/memory.md", false},
        {"/r/-p/memory/Memory.md", false},
        {"/r/-p/memory/notes.MD", false},
        {"/r/-p/memory/.md", false},  // no extension
        {"/r/-p/memory/notes.txt", false},
        {"/r/-p/memory/notes", false},
        {"/r/-p/memory/.quarantine/x.md", false},
        {"/r/-p/Memory/x.md", false},
        {"/r/-p/memory/x.md.error", false},
        {"/r/-p/memory/MEMORY.md.tmp", false},
        {"/r/-p/memory/bad\xff.md", false},
        {"/r/-p/memory\xff/x.md", false},
        {"x.md", false},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(should_intercept_path(row.path), row.taken);
    }
}

// The order of steps decides most rows: CR LF becomes LF, leading line breaks go, the front matter
// is split off, and the remaining text is trimmed at both ends. If no closing marker is found, the
// whole text is the body and no field is set, as in "no closing" and "short".
TEST(MemoryNotes, FrontMatterQuirksTable) {
    using F = MemoryFrontmatter;
    // The inner braces of parsed fill name, description and memory_type in that order, and the
    // string after them is the body.
    struct ParseCase {
        char const* label;
        std::string text;
        ParsedMemoryFile parsed;
    };
    // In "quotes and keys" NAME counts as name, and the value "\" x \"" keeps its inner blanks
    // because blanks are trimmed before the quotes come off. Double quotes are removed first, then
    // single ones, one pair of each: "'both'" inside double quotes ends as both, while "kept"
    // inside single quotes keeps its double ones. A value left empty makes the field absent, not
    // an empty string. A list after "type:" therefore gives no type: the value on that line is
    // empty and the item lines hold no colon.
    ParseCase const cases[] = {
        {"plain",
         "---\nname: Foo\ntype: feedback\n---\nBody text\n",
         {F{"Foo", std::nullopt, "feedback"}, "Body text"}},
        {"none", "  just a note \n\n", {F{}, "just a note"}},
        {"crlf",
         "\r\n---\r\nname: A\r\n---\r\n\r\nBody\r\nmore\r\n",
         {F{"A", std::nullopt, std::nullopt}, "Body\nmore"}},
        {"leading blank is content", " ---\nname: A\n---\nB", {F{}, "---\nname: A\n---\nB"}},
        {"rest of opening line ignored", "--- yaml\nname: A\n---\nB", {F{"A", std::nullopt, std::nullopt}, "B"}},
        {"no closing", "---\nname: A\nbody", {F{}, "---\nname: A\nbody"}},
        // A closing marker right after the opening line is not seen: the search goes on.
        {"empty block unseen", "---\n---\nname: A\n---\nB", {F{"A", std::nullopt, std::nullopt}, "B"}},
        {"empty block, nothing later", "---\n---\nbody", {F{}, "---\n---\nbody"}},
        {"closing line is last", "---\nname: A\n---", {F{"A", std::nullopt, std::nullopt}, ""}},
        {"closing line with more", "---\nname: A\n----extra\n  B  ", {F{"A", std::nullopt, std::nullopt}, "B"}},
        {"quotes and keys",
         "---\nTitle: \"x\"\nNAME: 'a'\ndescription:\n# type: no\nnot a pair\ntype: \" x \"\n---\nB",
         {F{"a", std::nullopt, " x "}, "B"}},
        {"last key wins, quotes double then single",
         "---\nname: first\nname: \"'both'\"\ndescription: '\"kept\"'\n---\nB",
         {F{"both", "\"kept\"", std::nullopt}, "B"}},
        {"empty value ignored",
         "---\nname: \"\"\nname: x\ndescription: ''\n---\nB",
         {F{"x", std::nullopt, std::nullopt}, "B"}},
        {"lists are literal", "---\ntype:\n  - a\n  - b\n---\nB", {F{}, "B"}},
        {"short", "--", {F{}, "--"}},
        // CR LF pairs are replaced in one pass: CR CR LF leaves CR LF.
        {"cr before crlf", "\r\n---\r\r\nBx\r\n", {F{}, "---\r\nBx"}},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        auto const parsed = parse_memory_file(row.text);
        // Fields are compared one by one so that a failure names the field, and the trace above
        // names the row.
        EXPECT_EQ(parsed.frontmatter.name, row.parsed.frontmatter.name);
        EXPECT_EQ(parsed.frontmatter.description, row.parsed.frontmatter.description);
        EXPECT_EQ(parsed.frontmatter.memory_type, row.parsed.frontmatter.memory_type);
        EXPECT_EQ(parsed.body, row.parsed.body);
    }
}

// The key is the file name less one trailing ".md", matched by case. Neither the directory nor the
// index name is looked at here; that is the task of should_intercept_path.
TEST(MemoryNotes, PreferenceKeys) {
    EXPECT_EQ(derive_pref_key("/r/-p/memory/feedback_testing.md"), "feedback_testing");
    // An empty key is a result and differs from nullopt, which stands for a path with no file name
    // or with one that is not UTF-8. path::stem() would give ".md" here and "x" for "x.MD", so it
    // cannot replace the suffix cut.
    EXPECT_EQ(derive_pref_key("/r/-p/memory/.md"), "");
    EXPECT_EQ(derive_pref_key("/r/-p/memory/md"), "md");
    EXPECT_EQ(derive_pref_key("/r/-p/memory/x.MD"), "x.MD");
    EXPECT_EQ(derive_pref_key("/r/-p/memory/bad\xff.md"), std::nullopt);
    EXPECT_EQ(derive_pref_key(fs::path()), std::nullopt);
}

// A quote is doubled in both forms. A backslash switches the literal to the E'' form and is
// doubled too; in the last row \' becomes \\'', so the quote does not end the literal and the rest
// of the text stays data.
TEST(MemoryStatements, LiteralsTable) {
    struct LiteralCase {
        std::string value;
        char const* literal;
    };
    LiteralCase const cases[] = {
        {"don't", "'don''t'"},
        {"", "''"},
        {"a;b $$ c", "'a;b $$ c'"},
        {"back\\slash", "E'back\\\\slash'"},
        {"\\'); DROP TABLE x; --", "E'\\\\''); DROP TABLE x; --'"},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.value);
        auto literal = sql_literal(row.value);
        ASSERT_TRUE(literal) << literal.error().message;
        EXPECT_EQ(*literal, row.literal);
    }
    // The explicit length keeps the zero byte; built from the pointer alone, the string would end
    // after "a".
    auto refused = sql_literal(std::string("a\0b", 3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a memory value holding U+0000 cannot be stored in TavroDB");
    // One value that cannot be written refuses the whole statement, so callers must check the
    // result before use.
    EXPECT_FALSE(build_upsert_preference_sql("-p", "k", "t", std::nullopt, std::string("x\0", 2), "k.md"));
}

TEST(MemoryStatements, ExactTexts) {
    // The column order is a contract with preference_from_query_row, which reads cells by
    // position. A change here needs the same change there.
    EXPECT_EQ(*build_recall_preference_sql("-p", "k'1"),
              "SELECT pref_key, pref_type, description, content, source_file, updated_at FROM "
              "claude_agent_preferences WHERE project_path = '-p' AND pref_key = 'k''1' LIMIT 1;");
    // In PostgreSQL's dialect a descending sort puts NULL first unless told otherwise, hence NULLS
    // LAST. The key settles ties, so rows with equal times keep a fixed order.
    EXPECT_EQ(*build_select_preferences_sql("-p"),
              "SELECT pref_key, pref_type, description, content, source_file, updated_at FROM "
              "claude_agent_preferences WHERE project_path = '-p' ORDER BY updated_at DESC NULLS LAST, pref_key;");
    auto const upsert = *build_upsert_preference_sql("-p", "k", "feedback", std::nullopt, "don't", "k.md");
    EXPECT_EQ(upsert,
              "INSERT INTO claude_agent_preferences (project_path, pref_key, pref_type, description, content, "
              "source_file, updated_at) VALUES ('-p', 'k', 'feedback', NULL, 'don''t', 'k.md', now()) ON CONFLICT "
              "(project_path, pref_key) DO UPDATE SET pref_type = EXCLUDED.pref_type, description = "
              "EXCLUDED.description, content = EXCLUDED.content, source_file = EXCLUDED.source_file, updated_at = "
              "now();");
    // A description that is given but empty is written as '', while nullopt above became NULL.
    // Reading does not keep the difference: an empty cell maps back to absent.
    auto const empty_description = *build_upsert_preference_sql("-p", "k", "t", std::string_view(""), "c", "k.md");
    EXPECT_NE(empty_description.find("'t', '', 'c'"), std::string::npos);
}

// Key, type and content must be strings, or the row is refused with the name of the missing
// column. The other three cells may be null, empty, of another type or cut off at the end of the
// row, and then count as absent: the number 5 for updated_at is dropped, the number 1 for
// pref_type is an error.
TEST(MemoryStatements, RecallRowsTable) {
    using nlohmann::json;
    struct RowCase {
        char const* label;
        json row;
        std::optional<std::string> error;
        ClaudeMemoryPreference preference;
    };
    RowCase const cases[] = {
        {"full",
         json::array({"k", "t", "d", "c", "k.md", "2026-01-01"}),
         std::nullopt,
         {"k", "t", "d", "c", "k.md", "2026-01-01"}},
        {"empty and null cells absent",
         json::array({"k", "t", "", "c", nullptr, 5}),
         std::nullopt,
         {"k", "t", std::nullopt, "c", std::nullopt, std::nullopt}},
        {"short row",
         json::array({"k", "t", "d", "c"}),
         std::nullopt,
         {"k", "t", "d", "c", std::nullopt, std::nullopt}},
        {"no key", json::array({nullptr, "t", "d", "c"}), "claude memory recall row missing pref_key", {}},
        {"no type", json::array({"k", 1, "d", "c"}), "claude memory recall row missing pref_type", {}},
        {"no content", json::array({"k", "t", "d"}), "claude memory recall row missing content", {}},
        {"content null", json::array({"k", "t", "d", nullptr}), "claude memory recall row missing content", {}},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        std::vector<json> cells(row.row.begin(), row.row.end());
        auto mapped = preference_from_query_row(cells);
        // When an error is expected, the row's preference is only a filler and is not compared.
        if (row.error) {
            ASSERT_FALSE(mapped);
            EXPECT_EQ(mapped.error().message, *row.error);
        } else {
            ASSERT_TRUE(mapped) << mapped.error().message;
            EXPECT_EQ(*mapped, row.preference);
        }
    }
    // ordered_json keeps the order in which keys are added, where plain json would sort them and
    // put content first. Absent fields are written as null and not left out.
    nlohmann::ordered_json shown = ClaudeMemoryPreference{"k", "t", std::nullopt, "c", "k.md", std::nullopt};
    EXPECT_EQ(
        shown.dump(),
        R"({"pref_key":"k","pref_type":"t","description":null,"content":"c","source_file":"k.md","updated_at":null})");
}

TEST(MemoryStatements, ErrorBodiesAreCutOnACharacterBoundary) {
    EXPECT_EQ(query_http_error(503, "down"), "TavroDB query returned HTTP 503: down");
    // The limit is 500 bytes of body; the ellipsis comes on top of it.
    std::string const long_body(600, 'x');
    EXPECT_EQ(query_http_error(500, long_body), "TavroDB query returned HTTP 500: " + std::string(500, 'x') + "…");
    // "é" at bytes 499 and 500 is left out whole.
    std::string const straddling = std::string(499, 'a') + "\xc3\xa9" + std::string(100, 'b');
    // A cut at 500 would fall between the two bytes of "é", so it moves back to 499.
    EXPECT_EQ(query_http_error(400, straddling), "TavroDB query returned HTTP 400: " + std::string(499, 'a') + "…");
    // A body of exactly 500 bytes is whole and gets no ellipsis.
    EXPECT_EQ(query_http_error(400, std::string(500, 'y')),
              "TavroDB query returned HTTP 400: " + std::string(500, 'y'));
}

}  // namespace
}  // namespace tavro::memory
