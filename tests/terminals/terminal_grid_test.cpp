/*
 * Feeds byte strings to small TerminalGrid screens and checks the cells, cursor, scrollback,
 * replies, title, diffs and JSON that result. A snapshot reads the whole screen and leaves pending
 * changes alone, while drain_diff hands over what changed since the last drain and clears it;
 * tests that care about one change therefore drain once before feeding. The tables build a new
 * grid for each case, so no pen, mode or cursor position carries over. Sequences count rows and
 * columns from 1, the grid's own fields from 0. String literals are split where a hex escape would
 * otherwise take the next letter as another digit.
 */
#include "terminals/terminal_grid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "core/source_checkout.hpp"

namespace tavro::terminals {
namespace {

// Blank cells inside a row come out as spaces, and so does the right half of a wide character;
// blanks at the end of the row are left out. A row past the screen makes at() throw.
std::string grid_line(TerminalGrid const& grid, std::size_t row) {
    return rendered_grid_lines(grid.snapshot()).at(row);
}

// Cells lie row after row, so on 4 columns row 1, column 2 is cell 6. A column past the end is not
// caught unless the index passes the last cell: it reads from the next row.
GridCell grid_cell(TerminalGrid const& grid, std::size_t row, std::size_t col) {
    auto const snapshot = grid.snapshot();
    return snapshot.cells.at(row * snapshot.cols + col);
}

// Writing the last column does not wrap at once. The cursor waits at column 3 of a 3-column grid,
// one past the end, and the next printed character wraps first, so d lands on row 1.
TEST(TerminalGrid, DeferredWrapLeavesTheCursorPastTheLastColumn) {
    TerminalGrid grid(2, 3);
    grid.feed("abc");
    EXPECT_EQ(grid.snapshot().modes.cursor_row, 0);
    EXPECT_EQ(grid.snapshot().modes.cursor_col, 3);
    grid.feed("d");
    EXPECT_EQ(grid_line(grid, 0), "abc");
    EXPECT_EQ(grid_line(grid, 1), "d");
    EXPECT_EQ(grid.snapshot().modes.cursor_col, 1);
    // On the bottom row the wrap scrolls.
    grid.feed("ef");
    grid.feed("g");
    EXPECT_EQ(grid_line(grid, 0), "def");
    EXPECT_EQ(grid_line(grid, 1), "g");
    EXPECT_EQ(grid.scrollback_len(), 1u);
}

// A wide character takes two cells: the left holds the character with width 2, the right has ch 0
// and width 0. One column was left on row 0, so the pair moves on together.
TEST(TerminalGrid, WideCharactersWrapWholeAndOverwritesEraseTheirOtherHalf) {
    TerminalGrid grid(2, 4);
    grid.feed("abc\xe4\xb8\xad");  // 中 at column 3 moves to the next line
    EXPECT_EQ(grid_line(grid, 0), "abc");
    EXPECT_EQ(grid_cell(grid, 1, 0).ch, 0x4E2Du);
    EXPECT_EQ(grid_cell(grid, 1, 0).width, 2);
    EXPECT_EQ(grid_cell(grid, 1, 1), (GridCell{.ch = 0, .width = 0}));

    // Writing over the right half erases the left half, and over the left half the right.
    grid.feed(
        "\x1b[41m\r\x1b[C"
        "x");
    // The half that loses its partner becomes a blank of width 1 in the background the pen has
    // now, palette colour 1, although the character was written in the default colours.
    GridCell const red_erase{.ch = 0, .bg = kPaletteColor | 1, .width = 1};
    EXPECT_EQ(grid_cell(grid, 1, 0), red_erase);
    EXPECT_EQ(grid_cell(grid, 1, 1).ch, U'x');
    grid.feed(
        "\r\xe4\xb8\xad\r"
        "y");
    EXPECT_EQ(grid_cell(grid, 1, 0).ch, U'y');
    EXPECT_EQ(grid_cell(grid, 1, 1), red_erase);
}

TEST(TerminalGrid, CombiningMarksStayWithTheirBase) {
    TerminalGrid grid(2, 10);
    // Two marks on "e", one on the wide 中 written before the cursor's pending wrap, and a ZWJ.
    grid.feed("e\xcc\x81\xcc\xa3x\x1b[9G\xe4\xb8\xad\xcc\x88");
    // The wide character fills columns 8 and 9, so its mark comes with the cursor at 10. The mark
    // joins the base at column 8, not the right half next to the cursor, and the cursor stays put.
    EXPECT_EQ(grid_line(grid, 0), "e\xcc\x81\xcc\xa3x      \xe4\xb8\xad\xcc\x88");
    EXPECT_EQ(grid.snapshot().modes.cursor_col, 10);
    EXPECT_EQ(grid_cell(grid, 0, 0).ch, U'e');
    EXPECT_EQ(grid_cell(grid, 0, 0).width, 1);
    EXPECT_EQ(grid_cell_text(grid_cell(grid, 0, 8)), "\xe4\xb8\xad\xcc\x88");
    EXPECT_EQ(grid.unhandled_actions(), 0u);
    // The same marks on another grid give the same cell.
    TerminalGrid other(1, 4);
    other.feed("e\xcc\x81\xcc\xa3");
    EXPECT_EQ(grid_cell(other, 0, 0), grid_cell(grid, 0, 0));
    // The JSON forms carry the grapheme; a cell without marks has no text.
    auto const json = grid_cell_json(grid_cell(grid, 0, 0));
    EXPECT_EQ(json.at("text"), "e\xcc\x81\xcc\xa3");
    EXPECT_FALSE(grid_cell_json(grid_cell(grid, 0, 1)).contains("text"));
    // With nothing to join (column 0, an empty cell) a mark is counted.
    grid.feed("\r\n\xcc\x81\x1b[5G\xcc\x81");
    EXPECT_EQ(grid_line(grid, 1), "");
    // One mark comes at column 0 with nothing before it, the other at column 4 after the blank
    // cell 3.
    EXPECT_EQ(grid.unhandled_actions(), 2u);
    // Overwriting the cell drops its marks.
    grid.feed("\x1b[1;1Hf");
    EXPECT_EQ(grid_cell(grid, 0, 0), (GridCell{.ch = U'f'}));
}

// The page's tests paint this same event (tests/support/terminal_grapheme_diff.json): marks
// that came in later writes travel as each cell's whole grapheme.
TEST(TerminalGrid, ADiffCarriesEachCellsGraphemeAsThePageReadsIt) {
    std::ifstream in(source_checkout_dir() / "tests" / "support" / "terminal_grapheme_diff.json", std::ios::binary);
    auto const fixture = nlohmann::json::parse(in);
    TerminalGrid grid(fixture.at("rows").get<std::uint16_t>(), fixture.at("cols").get<std::uint16_t>());
    for (auto const& bytes : fixture.at("writes"))
        grid.feed(bytes.get<std::string>());
    // Nothing was drained before, so this one diff covers the grid's first rows and all the
    // writes, starting from base_seq 0. The comparison is between parsed values, so the order of
    // the keys plays no part.
    auto const text = grid_diff_event_text("b1", grid.drain_diff());
    EXPECT_EQ(nlohmann::json::parse(text), fixture.at("event")) << text;
}

struct CursorCase {
    char const* label;
    std::string input;
    std::uint16_t row;
    std::uint16_t col;
};

// Moves differ in which edges stop them. With a region on rows 2 to 5, CPL from row 4 stops at 2,
// while CUU goes past its region's top to row 0. Under DECOM, CUP counts from the region: 2;4 is
// row 3, column 3, and 9;1 stops at row 5.
TEST(TerminalGrid, CursorMovesTable) {
    // Default stops lie 8 columns apart, so five tabs go to 8, 16, 24, 29 and stay at 29. From the
    // waiting column 30, a backspace gives 28, as if it started at 29, and a line feed lands on 29
    // of the next row; a tab leaves 30 alone. A restore with nothing saved leaves the cursor where
    // it is.
    CursorCase const cases[] = {
        {"tab from 0", "\t", 0, 8},
        {"tab from 8", "\x1b[9G\t", 0, 16},
        {"tab stops at the last column", "\t\t\t\t\t", 0, 29},
        {"tab from the pending-wrap column stays", std::string(30, 'a') + "\t", 0, 30},
        {"backspace from the pending-wrap column", std::string(30, 'a') + "\b", 0, 28},
        {"backspace stops at 0", "\b\b", 0, 0},
        {"CHT", "\x1b[2I", 0, 16},
        {"CBT", "\x1b[20G\x1b[2Z", 0, 8},
        {"CBT stops at 0", "\x1b[5G\x1b[9Z", 0, 0},
        {"HTS then tab", "\x1b[4G\x1bH\r\t", 0, 3},
        {"TBC clears the stop under the cursor", "\x1b[9G\x1b[g\r\t", 0, 16},
        {"TBC 3 clears every stop", "\x1b[3g\t", 0, 29},
        {"HVP", "\x1b[3;5f", 2, 4},
        {"HPR", "\x1b[4G\x1b[3a", 0, 6},
        {"VPR", "\x1b[2;2H\x1b[3e", 4, 1},
        {"CNL stops at the bottom", "\x1b[9;5H\x1b[5E", 9, 0},
        {"CNL stops at the region's bottom", "\x1b[3;6r\x1b[4;5H\x1b[9E", 5, 0},
        {"CPL stops at the top", "\x1b[2;5H\x1b[5F", 0, 0},
        {"CPL stops at the region's top", "\x1b[3;6r\x1b[5;5H\x1b[9F", 2, 0},
        {"DECOM homes to the region", "\x1b[3;6r\x1b[?6h", 2, 0},
        {"DECOM CUP is relative and stays inside", "\x1b[3;6r\x1b[?6h\x1b[2;4H", 3, 3},
        {"DECOM CUP clamps to the region's bottom", "\x1b[3;6r\x1b[?6h\x1b[9;1H", 5, 0},
        {"DECOM off homes to the screen", "\x1b[3;6r\x1b[?6h\x1b[?6l", 0, 0},
        {"line feed from the pending-wrap column", std::string(30, 'a') + "\n", 1, 29},
        {"VT and FF feed lines", "ab\x0b\x0c", 2, 2},
        {"IND",
         "ab\x1b"
         "D",
         1, 2},
        {"NEL",
         "ab\x1b"
         "E",
         1, 0},
        {"RI", "\x1b[3;3H\x1bM", 1, 2},
        {"IL goes to column 0", "\x1b[3;3H\x1b[L", 2, 0},
        {"DL goes to column 0", "\x1b[3;3H\x1b[2M", 2, 0},
        {"ICH from the pending-wrap column", std::string(30, 'a') + "\x1b[@", 0, 29},
        {"1049 keeps the cursor", "\x1b[4;7H\x1b[?1049h", 3, 6},
        {"CUP one-based", "\x1b[3;5H", 2, 4},
        {"CUP zero means one", "\x1b[0;0H", 0, 0},
        {"CUP clamps", "\x1b[99;99H", 9, 29},
        {"CUU ignores the region", "\x1b[3;8r\x1b[4;1H\x1b[9A", 0, 0},
        {"CUD clamps", "\x1b[50B", 9, 0},
        {"CUF clamps from past the end", "abcdefghijklmnopqrstuvwxyz0123\x1b[C", 0, 29},
        {"CHA", "\x1b[7G", 0, 6},
        {"VPA", "\x1b[4d", 3, 0},
        {"huge counts saturate", "\x1b[99999999B\x1b[99999999C", 9, 29},
        {"DECSTBM homes the cursor", "\x1b[5;5H\x1b[3r", 0, 0},
        {"DECSTBM top not above bottom is ignored", "\x1b[5;5H\x1b[5;5r", 4, 4},
        {"CR", "abc\r", 0, 0},
        {"line feed keeps the column", "abc\n", 1, 3},
        {"save and restore",
         "\x1b[3;3H\x1b"
         "7\x1b[H\x1b"
         "8",
         2, 2},
        {"CSI s and u", "\x1b[4;6H\x1b[s\x1b[H\x1b[u", 3, 5},
        {"restore without save",
         "\x1b[2;2H\x1b"
         "8",
         1, 1},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        TerminalGrid grid(10, 30);
        grid.feed(row.input);
        EXPECT_EQ(grid.snapshot().modes.cursor_row, row.row);
        EXPECT_EQ(grid.snapshot().modes.cursor_col, row.col);
    }
}

// With the cursor on the last row each of the 10,001 line feeds pushes one row, and the limit
// drops the oldest. Rows keep the number they were pushed with, so 0 is gone, 1 to 10,000 remain,
// and asking for a row on either side gives null.
TEST(TerminalGrid, ScrollbackKeepsTenThousandRowsAndCountsWhatItDropped) {
    TerminalGrid grid(3, 4);
    grid.feed("\x1b[3;1H");
    std::string feeds(10'001, '\n');
    grid.feed(feeds);
    EXPECT_EQ(grid.scrollback_len(), 10'000u);
    EXPECT_EQ(grid.scrollback_base(), 1u);
    EXPECT_EQ(grid.scrollback_row(0), nullptr);
    EXPECT_NE(grid.scrollback_row(1), nullptr);
    EXPECT_EQ(grid.scrollback_row(10'001), nullptr);
    auto const diff = grid.drain_diff();
    ASSERT_EQ(diff.scrolls.size(), 1u);
    // A merged delta is not capped at the screen's height, as 10,001 on three rows shows; whoever
    // applies the record has to do that.
    EXPECT_EQ(diff.scrolls[0], (GridScroll{.top = 0, .bottom = 2, .delta = 10'001}));
}

TEST(TerminalGrid, RegionScrollsMergeAndMoveDirtyFlags) {
    TerminalGrid grid(24, 10);
    grid.drain_diff();
    grid.feed("\x1b[6;11r\x1b[11;1H");
    // The x is written on row 10 and three scrolls carry it, with its changed mark, to row 7; rows
    // 8 to 10 are the ones brought in.
    grid.feed("x\n\n\n");
    auto const diff = grid.drain_diff();
    ASSERT_EQ(diff.scrolls.size(), 1u);
    EXPECT_EQ(diff.scrolls[0], (GridScroll{.top = 5, .bottom = 10, .delta = 3}));
    // Rows 5 and 6 only moved (the record says so) and are not sent; the written row and the
    // three brought in are.
    std::vector<std::uint16_t> sent;
    for (auto const& row : diff.rows) {
        sent.push_back(row.row);
    }
    EXPECT_EQ(sent, (std::vector<std::uint16_t>{7, 8, 9, 10}));
    EXPECT_EQ(grid.scrollback_len(), 0u);

    // The opposite direction starts a new record.
    grid.feed("\x1b[6;1H\x1bM\x1bM\n");
    auto const back = grid.drain_diff();
    // Both ESC M run on the region's top row and scroll it down; the line feed after them just
    // moves the cursor to row 6, so the delta stays -2.
    ASSERT_EQ(back.scrolls.size(), 1u);
    EXPECT_EQ(back.scrolls[0], (GridScroll{.top = 5, .bottom = 10, .delta = -2}));
}

struct ScrollCase {
    char const* label;
    std::string input;
    std::vector<GridScroll> scrolls;
    std::vector<std::uint16_t> sent;
};

// Rows moved inside a region travel as scroll records; only the rows brought in are resent.
TEST(TerminalGrid, EditingInsideARegionSendsScrollRecords) {
    // Region 5;15 is rows 4 to 14. IL of 2 at row 7 moves rows 7 to 14 down and brings in 7 and 8;
    // DL of 3 brings in 12 to 14. IL then DL do not cancel out: the blank row 7 from the first
    // leaves again with its changed mark, so row 19 alone is sent. Scrolling four rows by 9 keeps
    // none of them, so resending takes the place of a record.
    ScrollCase const cases[] = {
        {"IL from the cursor's row", "\x1b[5;15r\x1b[8;1H\x1b[2L", {{7, 14, -2}}, {7, 8}},
        {"DL from the cursor's row", "\x1b[5;15r\x1b[8;1H\x1b[3M", {{7, 14, 3}}, {12, 13, 14}},
        {"SU in the region", "\x1b[5;15r\x1b[2S", {{4, 14, 2}}, {13, 14}},
        {"SD in the region", "\x1b[5;15r\x1b[T", {{4, 14, -1}}, {4}},
        {"RI at the region's top, merged", "\x1b[5;15r\x1b[5;1H\x1bM\x1bM", {{4, 14, -2}}, {4, 5}},
        {"IND at the bottom",
         "\x1b[5;15r\x1b[15;1H\x1b"
         "D\x1b"
         "E",
         {{4, 14, 2}},
         {13, 14}},
        {"IL then DL on one row: two records", "\x1b[8;1H\x1b[L\x1b[M", {{7, 19, -1}, {7, 19, 1}}, {19}},
        {"a whole region scrolled out resends it, no record", "\x1b[5;8r\x1b[9S", {}, {4, 5, 6, 7}},
        {"IL outside the region does nothing", "\x1b[5;15r\x1b[2;1H\x1b[L", {}, {}},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        TerminalGrid grid(20, 10);
        grid.drain_diff();
        grid.feed(row.input);
        auto const diff = grid.drain_diff();
        EXPECT_EQ(diff.scrolls, row.scrolls);
        std::vector<std::uint16_t> sent;
        for (auto const& changed : diff.rows)
            sent.push_back(changed.row);
        EXPECT_EQ(sent, row.sent);
        EXPECT_EQ(grid.scrollback_len(), 0u);
    }
}

TEST(TerminalGrid, EraseAllDropsPendingScrollsAndResendsEveryRow) {
    TerminalGrid grid(4, 5);
    // Two line feeds on the last row leave a pending scroll of 2, which the erase makes pointless
    // because the whole screen goes out again. The JSON then omits the key instead of writing an
    // empty list.
    grid.feed("\x1b[4;1H\n\n\x1b[2J");
    auto const diff = grid.drain_diff();
    EXPECT_TRUE(diff.scrolls.empty());
    EXPECT_EQ(diff.rows.size(), 4u);
    EXPECT_FALSE(grid_diff_event_json("b", diff).contains("scrolls"));
}

struct EraseCase {
    char const* label;
    std::string input;
    std::vector<std::string> lines;
};

TEST(TerminalGrid, EraseTable) {
    // The cursor starts after the l, waiting past column 3 of the last row. EL 1 and ED 1 include
    // the cursor's own cell, so from column 2 three cells of row 1 go and h is left. ICH pushes c
    // and d off the end of the row, where they are lost. REP needs the printed character to be the
    // last action: an SGR in between is enough to stop it.
    EraseCase const cases[] = {
        {"EL 0", "\x1b[2;3H\x1b[K", {"abcd", "ef", "ijkl"}},
        {"EL 1", "\x1b[2;3H\x1b[1K", {"abcd", "   h", "ijkl"}},
        {"EL 2", "\x1b[2;3H\x1b[2K", {"abcd", "", "ijkl"}},
        {"ED 0", "\x1b[2;3H\x1b[J", {"abcd", "ef", ""}},
        {"ED 1", "\x1b[2;3H\x1b[1J", {"", "   h", "ijkl"}},
        {"ED 3 leaves the screen", "\x1b[3J", {"abcd", "efgh", "ijkl"}},
        {"ECH", "\x1b[1;2H\x1b[2X", {"a  d", "efgh", "ijkl"}},
        {"ECH clamps to the row", "\x1b[2;3H\x1b[9X", {"abcd", "ef", "ijkl"}},
        {"ICH", "\x1b[1;2H\x1b[2@", {"a  b", "efgh", "ijkl"}},
        {"ICH past the row", "\x1b[1;2H\x1b[9@", {"a", "efgh", "ijkl"}},
        {"DCH", "\x1b[1;2H\x1b[2P", {"ad", "efgh", "ijkl"}},
        {"DCH past the row", "\x1b[1;2H\x1b[9P", {"a", "efgh", "ijkl"}},
        {"IL", "\x1b[2;3H\x1b[L", {"abcd", "", "efgh"}},
        {"DL", "\x1b[1;3H\x1b[M", {"efgh", "ijkl", ""}},
        {"IL outside the region does nothing", "\x1b[2;3r\x1b[1;1H\x1b[L", {"abcd", "efgh", "ijkl"}},
        {"SU", "\x1b[2S", {"ijkl", "", ""}},
        {"SD", "\x1b[S\x1b[T", {"", "efgh", "ijkl"}},
        {"REP", "\x1b[2;1Hx\x1b[2b", {"abcd", "xxxh", "ijkl"}},
        {"REP after another action repeats nothing", "\x1b[2;1Hx\x1b[m\x1b[2b", {"abcd", "xfgh", "ijkl"}},
        {"RIS",
         "\x1b"
         "c",
         {"", "", ""}},
        {"EL 1 past the end", "\x1b[2;4Hz\x1b[1K", {"abcd", "", "ijkl"}},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        TerminalGrid grid(3, 4);
        grid.feed("abcdefghijkl");
        grid.feed(row.input);
        EXPECT_EQ(rendered_grid_lines(grid.snapshot()), row.lines);
    }
}

TEST(TerminalGrid, EraseCellsTakeThePenBackgroundAndOnlyItsInverseBit) {
    TerminalGrid grid(1, 3);
    grid.feed("abc\x1b[1;4;7;44m\x1b[2K");
    // Bold and underline are in the pen too but stay off the erased cell.
    EXPECT_EQ(grid_cell(grid, 0, 0),
              (GridCell{.ch = 0, .bg = kPaletteColor | 4, .width = 1, .attrs = cell_attr::kInverse}));
}

// The sgr text goes between ESC [ and m, so a case can hold two sequences by closing the first
// itself, as the last one does.
struct PenCase {
    char const* label;
    std::string sgr;
    std::uint32_t fg;
    std::uint32_t bg;
    std::uint8_t attrs;
};

TEST(TerminalGrid, SgrTable) {
    // Palette colours carry the kPaletteColor bits, true colours are plain 0xRRGGBB. 102 is a
    // bright background: 102 - 100 + 8 = 10. A component of 300 is held at 255, so 1;2;300 gives
    // 0x0102FF and not 0x01022C. The colon form works with or without the empty colour space
    // field: 10, 20, 30 is 0x0A141E both ways.
    PenCase const cases[] = {
        {"palette", "31;102", kPaletteColor | 1, kPaletteColor | 10, 0},
        {"256 colours", "38;5;200;48;5;17", kPaletteColor | 200, kPaletteColor | 17, 0},
        {"true colour", "38;2;1;2;300", 0x000102FF, kDefaultColor, 0},
        {"colon true colour with colour space", "38:2::10:20:30", 0x000A141E, kDefaultColor, 0},
        {"colon true colour", "48:2:10:20:30", kDefaultColor, 0x000A141E, 0},
        {"colon palette then bold", "38:5:9;1", kPaletteColor | 9, kDefaultColor, cell_attr::kBold},
        {"bold and dim together", "1;2", kDefaultColor, kDefaultColor, cell_attr::kBold | cell_attr::kDim},
        {"22 clears both", "1;22", kDefaultColor, kDefaultColor, 0},
        {"underline styles", "4:3;3;9", kDefaultColor, kDefaultColor,
         cell_attr::kUnderline | cell_attr::kItalic | cell_attr::kStrikethrough},
        {"offs", "3;4;7;9;23;24;27;29", kDefaultColor, kDefaultColor, 0},
        {"defaults", "31;41;39;49", kDefaultColor, kDefaultColor, 0},
        {"blink ignored", "5;8;53", kDefaultColor, kDefaultColor, 0},
        {"reset", "1;31;0", kDefaultColor, kDefaultColor, 0},
        {"empty means reset", "1;31m\x1b[", kDefaultColor, kDefaultColor, 0},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        TerminalGrid grid(1, 4);
        grid.feed("\x1b[" + row.sgr + "mX");
        EXPECT_EQ(grid_cell(grid, 0, 0),
                  (GridCell{.ch = 'X', .fg = row.fg, .bg = row.bg, .width = 1, .attrs = row.attrs}));
    }
}

TEST(TerminalGrid, LineDrawingSets) {
    TerminalGrid grid(1, 10);
    // ESC ( 0 turns q into a line but leaves the underscore as it is. ESC ) 0 loads the same set
    // into the second slot, which SO (0x0e) switches to and SI (0x0f) leaves, so of the last two
    // x's just the first is drawn as a line.
    grid.feed("\x1b(0q_\x1b(Bq\x1b)0\x0ex\x0fx");
    EXPECT_EQ(grid_line(grid, 0), "\u2500_q\u2502x");
}

struct ReplyCase {
    char const* label;
    std::string query;
    std::string reply;
};

TEST(TerminalGrid, ReplyBytesTable) {
    // Cursor reports count from 1: after abc the cursor is at column 3 and the reply says 4. Forms
    // that resemble a supported query but carry another marker, such as ?6n, stay silent.
    ReplyCase const cases[] = {
        {"primary attributes", "\x1b[c", "\x1b[?62;c"},
        {"primary attributes with 0", "\x1b[0c", "\x1b[?62;c"},
        {"secondary attributes", "\x1b[>c", "\x1b[>1;0;0c"},
        {"tertiary attributes", "\x1b[=c", "\x1bP!|00000000\x1b\\"},
        {"device status", "\x1b[5n", "\x1b[0n"},
        {"cursor position", "\x1b[5;10H\x1b[6n", "\x1b[5;10R"},
        {"cursor position after writing", "abc\x1b[6n", "\x1b[1;4R"},
        {"terminal name", "\x1b[>q", "\x1bP>|tavro-desktop\x1b\\"},
        {"two queries in order", "\x1b[5n\x1b[c", "\x1b[0n\x1b[?62;c"},
        {"soft reset answers nothing", "\x1b[!p", ""},
        {"private cursor report answers nothing", "\x1b[?6n", ""},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        TerminalGrid grid(24, 80);
        grid.feed(row.query);
        EXPECT_EQ(grid.take_replies(), row.reply);
        // Taking the replies empties them; otherwise a query would be answered twice.
        EXPECT_EQ(grid.take_replies(), "");
    }
}

struct TitleCase {
    char const* label;
    std::string osc;
    std::optional<std::string> title;
};

TEST(TerminalGrid, TitleTable) {
    // The limit is 256 bytes: 255 letters and a two-byte é make 257, and the é is dropped whole.
    // Spaces at the ends are trimmed, and a title with nothing left keeps the old one. \xc2\x85 is
    // a control as well, written as two UTF-8 bytes.
    TitleCase const cases[] = {
        {"OSC 2", "\x1b]2;build\x07", "build"},
        {"OSC 0 with ST", "\x1b]0;  both  \x1b\\", "both"},
        {"Sun style", "\x1b]lsun\x1b\\", "sun"},
        {"only spaces changes nothing", "\x1b]2;old\x07\x1b]2;   \x07", "old"},
        {"controls dropped",
         "\x1b]2;a\xc2\x85"
         "b\x7f"
         "c\x07",
         "abc"},
        {"icon name alone ignored", "\x1b]1;icon\x07", std::nullopt},
        {"300 letters cut to 256", "\x1b]2;" + std::string(300, 'a') + "\x07", std::string(256, 'a')},
        {"a cut never splits a character", "\x1b]2;" + std::string(255, 'a') + "\xc3\xa9\x07", std::string(255, 'a')},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        TerminalGrid grid(2, 10);
        grid.feed(row.osc);
        EXPECT_EQ(grid.title(), row.title);
        EXPECT_EQ(grid.drain_diff().title, row.title);
        // A diff carries the title when it changed since the last drain, so a second drain has
        // none.
        EXPECT_EQ(grid.drain_diff().title, std::nullopt);
    }
}

TEST(TerminalGrid, UnhandledActionsAreCountedAndRecognisedOnesIgnored) {
    struct CountCase {
        char const* label;
        std::string input;
        std::uint32_t counted;
    };
    // The same final byte can fall on either side. A bare CSI s saves the cursor, but with 1;5 it
    // is counted; T without parameters scrolls, but with five it is counted. Among private modes,
    // ?1004 is counted while ?31337 is passed over.
    CountCase const cases[] = {
        {"ignored: bell, keypad, window ops, cursor style, UK set", "\a\x1b=\x1b>\x1b[8t\x1b[2 q\x1b(A", 0},
        {"ignored: recognised OSCs", "\x1b]8;;http://x\x1b\\\x1b]133;A\x07\x1b]7;file:///\x07", 0},
        {"handled: VT and FF", "\x0b\x0c", 0},
        {"handled: editing, scrolling, repeat", "\x1b[2@\x1b[P\x1b[X\x1b[L\x1b[M\x1b[S\x1b[T\x1b[b", 0},
        {"handled: ESC D, E, H, M, c",
         "\x1b"
         "D\x1b"
         "E\x1bH\x1bM\x1b"
         "c",
         0},
        {"handled: HVP, HPR, VPR, tabs, origin and autowrap", "\x1b[1;1f\x1b[a\x1b[e\x1b[I\x1b[Z\x1b[g\x1b[?6h\x1b[?7l",
         0},
        {"counted: HPB, VPB, DECSLRM", "\x1b[j\x1b[k\x1b[1;5s", 3},
        {"counted: SD with mouse-highlight parameters", "\x1b[1;2;3;4;5T", 1},
        {"counted: DCS", "\x1bP1$r\x1b\\", 1},
        {"counted: unknown OSC", "\x1b]9999;x\x07", 1},
        {"counted: named private mode", "\x1b[?1004h", 1},
        {"ignored: private mode nobody names", "\x1b[?31337h", 0},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        TerminalGrid grid(4, 10);
        grid.feed(row.input);
        EXPECT_EQ(grid.snapshot().unhandled_actions, row.counted);
    }
}

// A byte out of place ends nothing early: the sequence is left out through its final byte,
// counted once, and the text after it prints.
TEST(TerminalGrid, AMalformedSequenceIsLeftOutThroughItsFinalByte) {
    // A bar in input marks where one write ends and the next begins; it is not fed to the grid.
    struct MalformedCase {
        char const* label;
        std::string input;
        std::string line;
        std::uint32_t counted;
    };
    // In the control case the carriage return runs although the sequence is ignored, so b
    // overwrites a. In the split case the second ESC cuts off the first bad sequence, which still
    // counts, and the next one runs on to H across three more cuts: 2 in total.
    MalformedCase const cases[] = {
        {"a leader after a parameter", "a\x1b[3?mb", "ab", 1},
        {"a second leader", "a\x1b[?>1hb", "ab", 1},
        {"a leader after a separator", "a\x1b[3;<5Hb", "ab", 1},
        {"a parameter after an intermediate", "a\x1b[1 2qb", "ab", 1},
        {"a colon after an intermediate", "a\x1b[1 :qb", "ab", 1},
        {"a leader after an intermediate", "a\x1b[ ?hb", "ab", 1},
        {"a control inside still runs", "a\x1b[3?\r5mb", "b", 1},
        {"split across writes", "a\x1b[3?|\x1b[1 |2|;4|Hb", "ab", 2},
        {"CAN ends the ignoring",
         "a\x1b[3?\x18"
         "bc",
         "abc", 1},
        {"well formed: leader, colons, intermediates", "a\x1b[?25h\x1b[38:5:1m\x1b[2 qb", "ab", 0},
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        TerminalGrid grid(2, 10);
        std::string_view rest = row.input;
        for (auto at = rest.find('|'); at != std::string_view::npos; at = rest.find('|')) {
            grid.feed(rest.substr(0, at));
            rest.remove_prefix(at + 1);
        }
        grid.feed(rest);
        EXPECT_EQ(grid_line(grid, 0), row.line);
        EXPECT_EQ(grid.unhandled_actions(), row.counted);
        EXPECT_EQ(grid.snapshot().modes.cursor_row, 0);
    }
}

// DECALN as xterm does it: every cell an E in the default rendition, margins reset, cursor home.
TEST(TerminalGrid, ScreenAlignmentFillsWithEResetsTheMarginsAndGoesHome) {
    TerminalGrid grid(4, 3);
    // Sets up what the fill has to undo or ignore: a region on rows 1 and 2, a cursor away from
    // home, and a bold pen with a red background.
    grid.feed("\x1b[2;3r\x1b[3;2H\x1b[1;41mab");
    grid.drain_diff();
    grid.feed("\x1b#8");
    auto const diff = grid.drain_diff();
    EXPECT_EQ(diff.rows.size(), 4u);
    EXPECT_TRUE(diff.scrolls.empty());
    for (auto const& row : diff.rows)
        EXPECT_EQ(row.cells, GridRow(3, GridCell{.ch = U'E'}));
    EXPECT_EQ(diff.modes.cursor_row, 0);
    EXPECT_EQ(diff.modes.cursor_col, 0);
    EXPECT_EQ(grid.unhandled_actions(), 0u);
    // The whole screen scrolls now: a line feed on the last row sends the top row away.
    grid.feed("\x1b[4;1H\nx");
    // With the old region still set, the cursor on row 3 would be below it and the line feed would
    // scroll nothing.
    EXPECT_EQ(grid.scrollback_len(), 1u);
    EXPECT_EQ(rendered_grid_lines(grid.snapshot()), (std::vector<std::string>{"EEE", "EEE", "EEE", "x"}));
}

TEST(TerminalGrid, ModesReachDiffsAndSnapshots) {
    TerminalGrid grid(2, 4);
    // A snapshot leaves out modes that are at their default, while a diff writes the cursor and
    // paste modes even then.
    EXPECT_FALSE(grid_snapshot_json(grid.snapshot()).contains("cursorVisible"));
    grid.feed("\x1b[?25l\x1b[?1h\x1b[?2004h\x1b[?1006h\x1b[?1002h");
    auto snapshot = grid_snapshot_json(grid.snapshot());
    EXPECT_EQ(snapshot["cursorVisible"], false);
    EXPECT_EQ(snapshot["cursorKeysApp"], true);
    EXPECT_EQ(snapshot["bracketedPaste"], true);
    EXPECT_EQ(snapshot["mouseSgr"], true);
    EXPECT_EQ(grid_diff_event_json("b", grid.drain_diff())["mouseTracking"], 1002);
    grid.feed("\x1b[?1003h");
    EXPECT_EQ(grid_diff_event_json("b", grid.drain_diff())["mouseTracking"], 1003);
    // Setting 1003 did not turn 1002 off: the two are remembered separately and 1003 takes
    // precedence. Clearing it brings 1002 back, and with neither set the key is missing.
    grid.feed("\x1b[?1003l");
    EXPECT_EQ(grid_diff_event_json("b", grid.drain_diff())["mouseTracking"], 1002);
    grid.feed("\x1b[?1002l");
    EXPECT_FALSE(grid_diff_event_json("b", grid.drain_diff()).contains("mouseTracking"));
}

TEST(TerminalGrid, InsertModeShiftsTheRestOfTheRow) {
    TerminalGrid grid(1, 5);
    // Inserting X gives Xabcd; with the mode off again, Y replaces the a.
    grid.feed("abcd\r\x1b[4hX\x1b[4lY");
    EXPECT_EQ(grid_line(grid, 0), "XYbcd");
    // The wide character shifts the row by two cells and pushes c and d off the end. The space
    // after it in the expected line is its right half.
    grid.feed("\r\x1b[4h\xe4\xb8\xad");
    EXPECT_EQ(grid_line(grid, 0), "\u4e2d XYb");
}

// The parser has room for 16 parameters; more, as a program may write, are left out instead of
// overrunning it, and the sequence still acts on its first ones, even cut between writes.
TEST(TerminalGrid, ASequenceWithTooManyParametersActsOnItsFirstSixteen) {
    for (std::string const separator : {";", ":"}) {
        std::string many;
        for (int i = 0; i < 40; ++i)
            many += separator + "22";  // normal intensity: changes nothing here
        std::string const bytes = "\x1b[2;3" + many + "HZ\x1b[31" + many + "mX";
        // The cuts fall before the first byte, just after a separator (9), inside a 22 that still
        // fits among the sixteen (40) and inside the very last 22, well past them.
        for (std::size_t const cut : {std::size_t{0}, std::size_t{9}, std::size_t{40}, bytes.size() - 3}) {
            SCOPED_TRACE(separator + std::to_string(cut));
            TerminalGrid grid(3, 5);
            grid.feed(bytes.substr(0, cut));
            grid.feed(bytes.substr(cut));
            EXPECT_EQ(grid_cell(grid, 1, 2).ch, U'Z');
            EXPECT_EQ(grid_cell(grid, 1, 3), (GridCell{.ch = 'X', .fg = kPaletteColor | 1, .width = 1}));
        }
    }
}

// A control between the ESC and the backslash that end a string made the parser copy a string
// of negative length. It runs as a control there, and the string still ends at ESC '\'.
TEST(TerminalGrid, AControlBetweenAStringsEscapeAndBackslashRunsAndTheStringEnds) {
    struct ControlCase {
        char const* label;
        std::string input;
        std::uint16_t cursor_row;
        std::optional<std::string> title;
        std::string line0;
    };
    std::string const big(70'000, 'x');  // past what the grid holds back for a whole string
    ControlCase const cases[] = {
        {"the finding", std::string("\x1b]24;\x1b\x1c\\", 8) + "ok", 0, std::nullopt, "ok"},
        {"line feed", "\x1b]2;ab\x1b\n\\ok", 1, "ab", ""},
        {"bell", "\x1b]2;ab\x1b\x07\\ok", 0, "ab", "ok"},
        {"NUL", std::string("\x1b]2;ab\x1b\0\\ok", 11), 0, "ab", "ok"},
        {"DEL", "\x1b]2;ab\x1b\x7f\\ok", 0, "ab", "ok"},
        {"several", "\x1b]2;ab\x1b\x01\n\x02\x7f\n\\ok", 2, "ab", ""},
        {"in a device control string", "\x1bPq\x1b\x01\\ok", 0, std::nullopt, "ok"},
        {"then another escape", "\x1b]2;ab\x1b\x01\x1b[2Cok", 0, std::nullopt, "  ok"},
        {"then an opener again", "\x1b]2;ab\x1b\x01]2;cd\x07ok", 0, "cd", "ok"},
        {"long string", "\x1b]2;" + big + "\x1b\n\\ok", 1, std::nullopt, ""},
    };
    for (auto const& row : cases) {
        // Cut anywhere: a control after the ESC must not let the string's start go in alone.
        std::vector<std::size_t> cuts{row.input.size(), row.input.size() - 5, row.input.size() - 4};
        // For the long string, the cuts 5 and 4 bytes from the end fall just before and just after
        // its closing ESC, and the cut at its full size feeds it whole. Short inputs are cut at
        // each position instead.
        if (row.input.size() < 100) {
            cuts.clear();
            for (std::size_t cut = 0; cut <= row.input.size(); ++cut)
                cuts.push_back(cut);
        }
        for (std::size_t const cut : cuts) {
            SCOPED_TRACE(std::string(row.label) + " cut at " + std::to_string(cut));
            TerminalGrid grid(4, 10);
            grid.feed(std::string_view(row.input).substr(0, cut));
            grid.feed(std::string_view(row.input).substr(cut));
            EXPECT_EQ(grid.snapshot().modes.cursor_row, row.cursor_row);
            // A string too long to hold back goes in cut and the parser loses its start (and
            // keeps little of one with a control inside): there only the control is checked.
            if (row.input.size() < 100) {
                EXPECT_EQ(grid.title(), row.title);
            }
            EXPECT_EQ(grid_line(grid, 0), row.line0);
        }
    }
}

TEST(TerminalGrid, AlternateScreenRestoresWhatTheFirstEntrySaved) {
    TerminalGrid grid(3, 5);
    grid.feed("main\x1b[2;3H\x1b[31m");
    // The second 1049h comes while the alternate screen is already up and must not save again, or
    // leaving would bring back the blue background and the cursor of that moment.
    grid.feed("\x1b[?1049h\x1b[44malt\x1b[?1049h\x1b[3;3H");
    // The cursor stays where it was on the main screen.
    EXPECT_EQ(grid_line(grid, 1), "  alt");
    // The fresh alternate screen is made of erase cells with the pen of that moment.
    grid.feed("\n\n\n");
    EXPECT_EQ(grid.scrollback_len(), 0u);
    grid.feed("\x1b[?1049l");
    EXPECT_EQ(grid_line(grid, 0), "main");
    EXPECT_EQ(grid.snapshot().modes.cursor_row, 1);
    EXPECT_EQ(grid.snapshot().modes.cursor_col, 2);
    grid.feed("Z");
    EXPECT_EQ(grid_cell(grid, 1, 2), (GridCell{.ch = 'Z', .fg = kPaletteColor | 1, .width = 1}));
    auto const diff = grid.drain_diff();
    // Scrolls made on the alternate screen mean nothing to the main one, so no record of them is
    // left after the switch and the three rows are resent.
    EXPECT_TRUE(diff.scrolls.empty());
    EXPECT_EQ(diff.rows.size(), 3u);
}

TEST(TerminalGrid, ShrinkingMovesTheTopRowsToTheScrollback) {
    TerminalGrid grid(24, 80);
    for (int row = 0; row < 24; ++row) {
        grid.feed("\x1b[" + std::to_string(row + 1) + ";1H" + "row" + std::to_string(row));
    }
    grid.feed("\x1b[24;1H");
    grid.drain_diff();
    std::uint32_t const before = grid.seq();
    auto const diff = grid.resize(10, 80);
    // Going from 24 rows to 10 leaves 14 over. The cursor was on the last row, so the top ones go,
    // row0 to row13, and the cursor moves from 23 to 9. Index 4 of row13 is its 3.
    EXPECT_EQ(grid.scrollback_len(), 14u);
    ASSERT_NE(grid.scrollback_row(13), nullptr);
    EXPECT_EQ((*grid.scrollback_row(13))[4].ch, U'3');
    EXPECT_EQ(grid_line(grid, 0), "row14");
    EXPECT_EQ(diff.modes.cursor_row, 9);
    EXPECT_EQ(diff.rows.size(), 10u);
    EXPECT_EQ(diff.seq, before + 1);
    EXPECT_EQ(diff.rows_total, 10);

    // Growing the columns pads the kept rows; the same size again only drains.
    grid.resize(10, 90);
    EXPECT_EQ(grid.scrollback_row(0)->size(), 90u);
    auto const same = grid.resize(10, 90);
    // The resize before this one returned, and so drained, its own diff; nothing is left to send.
    EXPECT_EQ(same.seq, same.base_seq);
    EXPECT_TRUE(same.rows.empty());
}

TEST(TerminalGrid, SeqGrowsOncePerFeedThatActed) {
    TerminalGrid grid(2, 4);
    // Two letters and an SGR in one feed raise seq by one: it counts feeds, not actions.
    grid.feed("ab\x1b[m");
    EXPECT_EQ(grid.seq(), 1u);
    grid.feed("\x1b[");  // only the start of a sequence
    EXPECT_EQ(grid.seq(), 1u);
    grid.feed("1m");
    EXPECT_EQ(grid.seq(), 2u);
    auto const diff = grid.drain_diff();
    // A diff's base_seq is the seq of the drain before it, so successive diffs chain and a reader
    // can tell when it has lost one.
    EXPECT_EQ(diff.base_seq, 0u);
    EXPECT_EQ(diff.seq, 2u);
    auto const next = grid.drain_diff();
    EXPECT_EQ(next.base_seq, 2u);
    EXPECT_TRUE(next.empty());
}

TEST(TerminalGrid, ACorpusFedWholeEqualsItSplitAtEveryByte) {
    // On 12 columns the first line ends exactly at the e, so its accent arrives while the cursor
    // waits to wrap.
    std::string const corpus =
        "plain \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81\r\n\x1b[1;31mred\x1b[0m\x1b]2;T\xc3\xa9tle\x07"
        "\x1b[?1049h\x1b[2;3Halt\x1b[?1049l\x1b(0qqq\x1b(B\x1b[5n\x1b[>q\x1bP1$r\x1b\\\x1b[38:2::1:2:3mX"
        "\x1b[3;4r\n\n\n\x1b[2F\ttab\x1b[2K\x1b[6n"
        // A malformed sequence, wherever it is cut, leaves out the same bytes.
        "\x1b[1;2 3\r4Hok"
        // Controls between an ESC and its ']' leave the escape going: still a title.
        "\x1b\x01\x02]2;Second\x07"
        // So do DEL and bytes from 0x80, which the parser skips there.
        "\x1b\x7f\xcf\x91]2;Third\x07"
        // An unfinished one at the very end, with a line feed inside: not run while it waits,
        // wherever the cut falls.
        "\x1b\x01]2;Open\nrest";
    TerminalGrid whole(6, 12);
    whole.feed(corpus);
    auto const expected = whole.snapshot();
    std::string const expected_replies = whole.take_replies();
    // The JSON takes in cells, cursor, modes, title and the unhandled count. It has no seq, which
    // can differ between one feed and two.
    auto const expected_json = write_json(grid_snapshot_json(expected));
    for (std::size_t cut = 0; cut <= corpus.size(); ++cut) {
        SCOPED_TRACE(cut);
        TerminalGrid split(6, 12);
        split.feed(std::string_view(corpus).substr(0, cut));
        split.feed(std::string_view(corpus).substr(cut));
        ASSERT_EQ(write_json(grid_snapshot_json(split.snapshot())), expected_json);
        ASSERT_EQ(split.take_replies(), expected_replies);
    }
}

TEST(TerminalGrid, DiffAndSnapshotJsonForms) {
    TerminalGrid grid(2, 3);
    grid.drain_diff();
    // The line feed on the last row pushes the coloured row to the scrollback. Row 1 was untouched
    // and its move up to row 0 is in the scroll record, so the diff sends just the new row 1.
    grid.feed("\x1b[1;32;48;2;1;2;3mA\x1b[0m\xe4\xb8\xad\x1b]2;t\x07\x1b[2;1H\n");
    EXPECT_EQ(write_json(grid_diff_event_json("buf-1", grid.drain_diff())),
              R"({"bufferId":"buf-1","baseSeq":0,"seq":1,"scrolls":[{"top":0,"bottom":1,"delta":1}],)"
              R"("rows":[{"row":1,"cells":[{"ch":0,"width":1},{"ch":0,"width":1},{"ch":0,"width":1}]}],)"
              R"("cursorRow":1,"cursorCol":0,"cursorVisible":true,"cursorKeysApp":false,"bracketedPaste":false,)"
              R"("rowsTotal":2,"colsTotal":3,"scrollbackLen":1,"title":"t"})");
    EXPECT_EQ(write_json(grid_snapshot_json(grid.snapshot())),
              R"({"rows":2,"cols":3,"cells":[{"ch":0,"width":1},{"ch":0,"width":1},{"ch":0,"width":1},)"
              R"({"ch":0,"width":1},{"ch":0,"width":1},{"ch":0,"width":1}],"cursorRow":1,"cursorCol":0,)"
              R"("unhandledActions":0,"scrollbackLen":1,"title":"t"})");
    auto const* pushed = grid.scrollback_row(0);
    ASSERT_NE(pushed, nullptr);
    // 4261412866 is 0xFE000002, the palette bits with colour 2; 66051 is 0x010203, the true colour
    // 1, 2, 3; attrs 1 is bold.
    EXPECT_EQ(write_json(grid_cell_json((*pushed)[0])), R"({"ch":65,"width":1,"fg":4261412866,"bg":66051,"attrs":1})");
    EXPECT_EQ(write_json(grid_cell_json((*pushed)[2])), R"({"ch":0,"width":0})");
}

// The label becomes part of the test's name, so it must be unique and free of spaces and
// punctuation.
struct DiffTextCase {
    std::string_view label;
    std::uint16_t rows;
    std::uint16_t cols;
    std::string input;
};

class GridDiffTextTest : public testing::TestWithParam<DiffTextCase> {};

// The text written straight from the cells is the page's payload: it must be, byte for byte, what
// writing the payload's value gives, whatever the diff holds.
TEST_P(GridDiffTextTest, IsTheTextOfThePayloadValue) {
    auto const& c = GetParam();
    TerminalGrid grid(c.rows, c.cols);
    grid.drain_diff();
    grid.feed(c.input);
    auto const diff = grid.drain_diff();
    // The quotes in the buffer id need escaping, and both writers have to do it alike.
    EXPECT_EQ(grid_diff_event_text("buf-\"1\"", diff), write_json(grid_diff_event_json("buf-\"1\"", diff)));
    // Both dimensions grow, so the second comparison runs on a diff with padded cells.
    auto const resized = grid.resize(c.rows + 1, c.cols + 2);
    EXPECT_EQ(grid_diff_event_text("b", resized), write_json(grid_diff_event_json("b", resized)));
}

// Empty input still has to give a complete event. The title case puts quotes, a backslash, a
// control byte and a stray \xff in its input.
INSTANTIATE_TEST_SUITE_P(
    Diffs, GridDiffTextTest,
    testing::Values(DiffTextCase{"Nothing", 2, 3, ""},
                    DiffTextCase{"ColoursBoldAndWide", 3, 6, "\x1b[1;32;48;2;1;2;3mA\x1b[0m\xe4\xb8\xad\x1b[7mz"},
                    DiffTextCase{"ScrollsBothWays", 4, 5, "a\r\nb\r\nc\r\nd\r\ne\x1b[2;3r\x1b[2;1H\x1b[2T\x1b[S\x1b[r"},
                    DiffTextCase{"TitleToEscape", 2, 4, "\x1b]2;a \"q\" \\ \x01 \xe2\x80\x98ok\xe2\x80\x99 \xff\x07x"},
                    DiffTextCase{"Modes", 2, 4, "\x1b[?25l\x1b[?1h\x1b[?2004h\x1b[?1003h\x1b[?1006hq"},
                    DiffTextCase{"Scrollback", 2, 3, "1\r\n2\r\n3\r\n4\r\n5"}),
    [](testing::TestParamInfo<DiffTextCase> const& info) { return std::string(info.param.label); });

TEST(TerminalGrid, ResizeCellsCopiesTheTopLeftCorner) {
    std::vector<GridRow> old = {GridRow(3, GridCell{.ch = 'a'}), GridRow(1, GridCell{.ch = 'b'})};
    // The arguments are rows, then columns: 3 by 2 cuts the first row from three cells to two,
    // pads the second from one to two, and adds a blank third.
    auto const out = resize_cells(old, 3, 2);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (GridRow{GridCell{.ch = 'a'}, GridCell{.ch = 'a'}}));
    EXPECT_EQ(out[1], (GridRow{GridCell{.ch = 'b'}, GridCell{}}));
    EXPECT_EQ(out[2], GridRow(2));
}

}  // namespace
}  // namespace tavro::terminals
