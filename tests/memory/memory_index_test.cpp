// MEMORY.md: the rendered list and the splice into the file, on real files.
#include "memory/memory_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_app_data.hpp"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Rows = std::vector<std::vector<json>>;

constexpr char const* kIntro =
    "_Bodies live in TavroDB (`claude_agent_preferences`), not in sibling `.md` files. Use `pref_key` with the "
    "`mcp__tavro-memory__recall_memory` tool to read the full body; do not recreate a memory just because its "
    "original file is absent._\n";

std::string index_file_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_index_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Uses stat, so a link would report the mode of its target. If the call fails, the zeroed struct
// makes the result 0 and the EXPECT records the failure.
unsigned mode_of(fs::path const& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777U;
}

// Builds the six cells in the order the select statement returns them: key, type, description,
// content, source file, time of update. A nullptr becomes JSON null and stands for SQL NULL. The
// content is a fixed word because the index lists entries without their bodies.
std::vector<json> row(json key, json type, json description = nullptr, json file = nullptr) {
    return {std::move(key), std::move(type), std::move(description), "body", std::move(file), "2026-01-01"};
}

TEST(MemoryIndex, CodeSpansAndHeadingsTable) {
    struct SpanCase {
        char const* text;
        char const* span;
    };
    // The fence is one backtick longer than the longest run inside the text: "a``b`c" holds a run
    // of two and gets three. A text that starts or ends with a backtick is also padded with a
    // space on both sides, or its own backtick would join the fence. An empty text gives just the
    // two fences.
    SpanCase const spans[] = {
        {"key", "`key`"},         {"a`b", "``a`b``"},         {"`lead", "`` `lead ``"},
        {"tail`", "`` tail` ``"}, {"a``b`c", "```a``b`c```"}, {"", "``"},
    };
    for (auto const& row : spans) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(markdown_inline_code(row.text), row.span);
    }
    struct TitleCase {
        char const* type;
        char const* title;
    };
    // Each underscore becomes one space, so "a__b" keeps two. Only the first letter of a word is
    // raised and the rest stays as written, as in "MIxed CASE". The raising follows Unicode and
    // may lengthen the text: "ß" becomes "SS".
    TitleCase const titles[] = {
        {"user_preference", "User Preference"},
        {"feedback", "Feedback"},
        {"a__b", "A  B"},
        {"_x_", " X "},
        {"ßtraße", "SStraße"},
        {"mIxed_CASE", "MIxed CASE"},
        {"", ""},
        {"élan", "Élan"},
    };
    for (auto const& row : titles) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(titleize(row.type), row.title);
    }
}

TEST(MemoryIndex, BodyGroupsByTypeNewestFirst) {
    // With no rows the result is the introduction alone, without a heading or a closing line.
    EXPECT_EQ(render_preferences_as_markdown({}), kIntro);
    // The rows cover the fallbacks one by one. An empty or null file name is replaced by the key
    // plus ".md", and an empty description leaves out the dash. A null type goes under
    // "Uncategorized", but an empty type is a group of its own with an empty heading. The row with
    // one cell keeps it as its key and takes the fallback for the rest.
    Rows const rows = {
        row("zeta", "user_preference", "likes tea", "zeta.md"),
        row("alpha", "feedback", nullptr, ""),
        row("b`q", "user_preference", "", nullptr),
        row("n", nullptr),
        row("e", ""),
        {"short"},  // cells missing: an empty key, type "uncategorized"
    };
    // The groups come in the order of their headings, the empty one first, while rows inside a
    // group keep the order they came in: zeta stays before b`q. That order is the newest first
    // only because the select statement already sorted the rows.
    std::string const expected = std::string(kIntro) +
                                 "\n## \n"
                                 "- `e` (original file: `e.md`)\n"
                                 "\n## Feedback\n"
                                 "- `alpha` (original file: `alpha.md`)\n"
                                 "\n## Uncategorized\n"
                                 "- `n` (original file: `n.md`)\n"
                                 "- `short` (original file: `short.md`)\n"
                                 "\n## User Preference\n"
                                 "- `zeta` — likes tea (original file: `zeta.md`)\n"
                                 "- ``b`q`` (original file: ``b`q.md``)\n";
    EXPECT_EQ(render_preferences_as_markdown(rows), expected);
}

TEST(MemoryIndex, FiftyEntriesAtMost) {
    // The three counts sit around the limit: 50 fits without a closing line, 51 leaves out one
    // entry and needs the singular, 52 leaves out two and needs the plural.
    for (std::size_t const count : {50U, 51U, 52U}) {
        SCOPED_TRACE(count);
        Rows rows;
        // All rows share one type, so they form one group and keep their order. Keys count from 0,
        // which makes k49 the fiftieth entry and k50 the first one dropped.
        for (std::size_t at = 0; at < count; ++at)
            rows.push_back(row("k" + std::to_string(at), "t"));
        std::string const body = render_preferences_as_markdown(rows);
        EXPECT_NE(body.find("`k49`"), std::string::npos);
        EXPECT_EQ(body.find("`k50`"), std::string::npos);
        // The introduction does not contain the letters "more" in sequence, so the search can find
        // them only in a closing line.
        if (count == 50) EXPECT_EQ(body.find("more"), std::string::npos);
        if (count == 51)
            EXPECT_TRUE(
                body.ends_with("\n_+1 more memory in TavroDB — recall via `mcp__tavro-memory__recall_memory`._\n"));
        if (count == 52)
            EXPECT_TRUE(
                body.ends_with("\n_+2 more memories in TavroDB — recall via `mcp__tavro-memory__recall_memory`._\n"));
    }
}

class MemoryIndexFile : public testing::Test {
protected:
    // These members only name the paths. The memory folder and the index are not created here, so
    // the first test can show that writing makes them.
    test::TempAppData data;
    fs::path project = data.home() / ".claude" / "projects" / "-home-ana-p";
    fs::path index = project / "memory" / "MEMORY.md";
    // The exact form of a block: one newline after the begin marker, one before the end marker,
    // and none after it. Whatever follows the block belongs to the text around it.
    std::string block(std::string const& body) {
        return "<!-- BEGIN AUTO-INDEX -->\n" + body + "\n<!-- END AUTO-INDEX -->";
    }
};

TEST_F(MemoryIndexFile, FreshFileWithModes) {
    // The blank lines around the body are dropped while the newline inside it stays. A file made
    // from nothing also gets the heading and ends in one newline.
    auto written = write_rendered_memory_md(project, "\n\nline one\nline two\n\n");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, index);
    EXPECT_EQ(index_file_text(index), "# Claude Memory\n\n" + block("line one\nline two") + "\n");
    // The folder and the file are open to their owner only, and the missing temporary name shows
    // that nothing is left over from the write.
    EXPECT_EQ(mode_of(project / "memory"), 0700U);
    EXPECT_EQ(mode_of(index), 0600U);
    EXPECT_FALSE(fs::exists(project / "memory" / "MEMORY.md.tmp"));
}

TEST_F(MemoryIndexFile, SpliceKeepsUserTextByteForByte) {
    // The carriage returns, repeated spaces and missing final newline would all be altered by code
    // that splits the text into lines and joins it again.
    std::string const above = "My notes\r\n\n  keep   this\n";
    std::string const below = "\n\ntrailing text\r\nwithout newline";
    // A second end marker follows the user's text. The block has to close at the first end marker
    // after its begin; closing at the last one would delete everything in between.
    write_index_file(index, above + block("old\nlist") + below + "<!-- END AUTO-INDEX -->");
    ASSERT_TRUE(write_rendered_memory_md(project, "new"));
    EXPECT_EQ(index_file_text(index), above + block("new") + below + "<!-- END AUTO-INDEX -->");
    // The same rows give the same file.
    ASSERT_TRUE(write_rendered_memory_md(project, "new"));
    EXPECT_EQ(index_file_text(index), above + block("new") + below + "<!-- END AUTO-INDEX -->");
}

TEST_F(MemoryIndexFile, WithoutMarkersTheBlockIsAppended) {
    // The three newlines at the end shrink to one blank line before the appended block. This is
    // the case in which the end of the user's text changes; once the markers exist, the text
    // around them is kept as it is.
    write_index_file(index, "user text\n\n\n");
    ASSERT_TRUE(write_rendered_memory_md(project, "first"));
    EXPECT_EQ(index_file_text(index), "user text\n\n" + block("first") + "\n");
    // The first write left markers, so this one replaces the block between them instead of
    // appending another.
    ASSERT_TRUE(write_rendered_memory_md(project, "second"));
    EXPECT_EQ(index_file_text(index), "user text\n\n" + block("second") + "\n");
    // A begin marker without an end after it counts as no markers.
    write_index_file(index, "<!-- END AUTO-INDEX -->x<!-- BEGIN AUTO-INDEX -->");
    ASSERT_TRUE(write_rendered_memory_md(project, "b"));
    EXPECT_EQ(index_file_text(index), "<!-- END AUTO-INDEX -->x<!-- BEGIN AUTO-INDEX -->\n\n" + block("b") + "\n");
    // A file with nothing but newlines is treated like a new one and gets the heading too.
    write_index_file(index, "\n\n");
    ASSERT_TRUE(write_rendered_memory_md(project, "c"));
    EXPECT_EQ(index_file_text(index), "# Claude Memory\n\n" + block("c") + "\n");
}

std::size_t occurrences(std::string const& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// No row can end the block: a marker in any rendered cell, both in one, a type that titleizes into
// one, or a lone CR. Two renders give the same bytes and the user's text on both sides stays.
TEST_F(MemoryIndexFile, NoRowCanEndTheBlock) {
    std::string const end = "<!-- END AUTO-INDEX -->";
    std::string const begin = "<!-- BEGIN AUTO-INDEX -->";
    struct Case {
        char const* name;
        std::vector<json> row;
    };
    // The "type titleized" row holds no marker as stored. Turning "_" into a space and raising the
    // first letters makes "<!-- END AUTO-INDEX -->" of it, so the marker has to be broken after
    // titleizing; a check on the raw type would let it through. The other rows put a marker
    // straight into each rendered cell, or several into one.
    Case const cases[] = {
        {"description", row("k", "t", "a " + end + " b", "k.md")},
        {"key", row(end, "t", "d", nullptr)},
        {"type", row("k", end, "d", "k.md")},
        {"type titleized", row("k", "<!--_eND_aUTO-INDEX_-->", "d", "k.md")},
        {"file name", row("k", "t", "d", end + ".md")},
        {"both in one cell", row("k", "t", begin + "\n## Injected\n" + end + end, "k.md")},
        {"lone CR", row("k", "t", "one\rtwo\r", "k.md")},
    };
    std::string const above = "Mine above\r\n\n";
    std::string const below = "\n\nmine below\n";
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        write_index_file(index, above + block("old entries") + below);
        std::string const body = render_preferences_as_markdown({test_case.row});
        // Checked on the body and not on the file, because the user's text above the block has a
        // carriage return of its own that must stay.
        EXPECT_EQ(body.find('\r'), std::string::npos);
        ASSERT_TRUE(write_rendered_memory_md(project, body));
        std::string const once = index_file_text(index);
        // The second write is the real trial. If a cell had brought in a working end marker, the
        // block would now close there, and the rest of the old list would remain behind the new
        // block.
        ASSERT_TRUE(write_rendered_memory_md(project, body));
        std::string const twice = index_file_text(index);
        EXPECT_EQ(once, twice);
        EXPECT_EQ(occurrences(twice, begin), 1U);
        EXPECT_EQ(occurrences(twice, end), 1U);
        EXPECT_TRUE(twice.starts_with(above + begin + "\n")) << twice;
        EXPECT_TRUE(twice.ends_with(end + below)) << twice;
        EXPECT_EQ(twice.find("old entries"), std::string::npos);
    }
    // Still readable: only a zero-width space is added.
    EXPECT_NE(render_preferences_as_markdown({row("k", "t", "a " + end, "k.md")}).find("<!\u200B-- END AUTO-INDEX -->"),
              std::string::npos);
    // A lone carriage return becomes a space, while one followed by a newline is kept as a line
    // end, so both forms are tried in one text.
    EXPECT_NE(render_preferences_as_markdown({row("k", "t", "one\rtwo\r\nthree", "k.md")}).find("one two\r\nthree"),
              std::string::npos);
}

// Cells that are no text take the fallback; a huge or non-UTF-8 description is cut or mended, so
// the file stays UTF-8 and far under its read limit and the next render still works.
TEST_F(MemoryIndexFile, BadCellsKeepTheFileWhole) {
    // The first row has a wrong type in each rendered cell: a number as key, an array as type, an
    // object as description and a boolean as file. It comes out with an empty key, no description
    // and the file name ".md", which is the empty key plus the suffix. The second holds a
    // description of 16 MiB, the third bytes that are not UTF-8.
    Rows const rows = {
        row(json(7), json::array({1}), json::object({{"a", 1}}), json(true)),
        row("big", "t", std::string(16U << 20, 'x'), "big.md"),
        row("raw", "t", "caf\xe9 \xff", "r\xffw.md"),
    };
    std::string const body = render_preferences_as_markdown(rows);
    EXPECT_NE(body.find("\n## Uncategorized\n- `` (original file: `.md`)\n"), std::string::npos) << body.substr(0, 600);
    // A long cell is cut at kIndexCellLimit and closed with an ellipsis, so one row cannot fill
    // the file.
    EXPECT_NE(body.find("- `big` — " + std::string(kIndexCellLimit, 'x') + "… (original file: `big.md`)"),
              std::string::npos);
    EXPECT_NE(body.find("caf\uFFFD \uFFFD (original file: `r\uFFFDw.md`)"), std::string::npos);
    ASSERT_TRUE(write_rendered_memory_md(project, body));
    std::string const text = index_file_text(index);
    // The bound is 64 KiB, against a description of 16 MiB in the rows.
    EXPECT_LT(text.size(), 64U << 10);
    auto again = write_rendered_memory_md(project, body);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(index_file_text(index), text);
}

TEST_F(MemoryIndexFile, NonUtf8IndexIsLeftAlone) {
    // The bytes FF and FE occur nowhere in valid UTF-8. The write has to fail as a whole: mending
    // the text would change the user's bytes, and appending would leave a mixed file.
    std::string const bytes = "notes \xff\xfe kept\n";
    write_index_file(index, bytes);
    auto written = write_rendered_memory_md(project, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "MEMORY.md is not UTF-8 text; left unchanged");
    EXPECT_EQ(index_file_text(index), bytes);
}

TEST_F(MemoryIndexFile, LinkedMemoryFolderIsRefused) {
    fs::path const elsewhere = data.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(project);
    // The memory folder is a link to a folder outside the project. The write must fail and also
    // leave nothing behind the link, so both are checked.
    fs::create_directory_symlink(elsewhere, project / "memory");
    EXPECT_FALSE(write_rendered_memory_md(project, "x"));
    EXPECT_FALSE(fs::exists(elsewhere / "MEMORY.md"));
}

}  // namespace
}  // namespace tavro::memory
