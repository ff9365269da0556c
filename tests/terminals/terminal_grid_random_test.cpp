// Bad input: a megabyte of random bytes mixed with random sequences, well-formed and malformed,
// leaves the screen model consistent (the page's copy, rebuilt from the diffs alone, equals the
// snapshot), and a buffer that printed it still answers its commands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/recording_emitter.hpp"
#include "terminals/terminal_buffers.hpp"
#include "terminals/terminal_grid.hpp"

namespace tavro::terminals {
namespace {

// A cell no grid ever makes: a row the diffs should have resent but did not shows it.
constexpr GridCell kNotSent{.ch = 0xFFFFFFFF};

// What the page holds: rows moved by the scroll records, then the sent rows written over.
struct PageCopy {
    std::vector<GridRow> rows;
    std::uint32_t seq = 0;

    // The order matters: size first, then scrolls, then sent rows, because a sent row's number is
    // its place after the scrolling. The ASSERT macros leave with a plain return, so the function
    // has to be void.
    void apply(GridDiff const& diff) {
        EXPECT_EQ(diff.base_seq, seq) << "diffs chain";
        seq = diff.seq;
        // A change of size throws the old rows away, so a diff that changes the size must resend
        // the whole screen; a row it leaves out stays kNotSent and fails the comparison later.
        if (rows.size() != diff.rows_total || (!rows.empty() && rows[0].size() != diff.cols_total)) {
            rows.assign(diff.rows_total, GridRow(diff.cols_total, kNotSent));
        }
        for (auto const& scroll : diff.scrolls) {
            ASSERT_LE(scroll.top, scroll.bottom);
            ASSERT_LT(scroll.bottom, rows.size());
            int const height = scroll.bottom - scroll.top + 1;
            // Merged records can carry a delta larger than the range they cover, and the minimum
            // keeps the iterators below inside it. With top 5, bottom 10 and delta 3, height is 6
            // and moved is 3: rows 8 to 10 become 5 to 7, and 8 to 10 are then marked as not sent.
            int const moved = std::min(std::abs(int{scroll.delta}), height);
            auto const first = rows.begin() + scroll.top;
            auto const last = rows.begin() + scroll.bottom + 1;
            if (scroll.delta > 0) {
                std::rotate(first, first + moved, last);
                std::fill(last - moved, last, GridRow(diff.cols_total, kNotSent));
            } else {
                // A negative delta moves the content down and leaves the gap at the top: with
                // delta -2 on rows 7 to 14, old row 7 lands on row 9 and rows 7 and 8 are marked.
                // A delta of 0 comes here too and moves nothing.
                std::rotate(first, last - moved, last);
                std::fill(first, first + moved, GridRow(diff.cols_total, kNotSent));
            }
        }
        for (auto const& row : diff.rows) {
            ASSERT_LT(row.row, rows.size());
            ASSERT_EQ(row.cells.size(), diff.cols_total);
            rows[row.row] = row.cells;
        }
    }
};

// One well-formed sequence, a control or a little text, with random parameters.
std::string random_action(std::mt19937& random) {
    // The engine's numbers for a seed are fixed by the standard, and a plain remainder keeps them
    // so where the library's distributions may differ. n must be above zero.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto number = [&]() {
        // One number in ten is left out, one runs up to 99999, four are 0 to 4 and four 0 to 149,
        // so positions on the screen and far past its edges both turn up.
        int const kind = pick(10);
        if (kind == 0) return std::string();
        if (kind == 1) return std::to_string(pick(100000));
        return std::to_string(pick(kind < 6 ? 5 : 150));
    };
    static constexpr std::string_view kFinals = "@ABCDEFGHIJKLMPSTXZ`abdefghlmnrsuc";
    static constexpr std::array<int, 16> kModes = {1,    4,    6,    7,    25,   47, 1000, 1002,
                                                   1003, 1006, 1047, 1049, 2004, 12, 1004, 77};
    // Besides plain and wide text, the list has marks and a joiner with no base of their own, and
    // a lone UTF-8 lead byte (\xc3) whose continuation the next piece will rarely supply.
    static constexpr std::array<std::string_view, 14> kTexts = {"hello",
                                                                " ",
                                                                "\xe4\xb8\xad",
                                                                "e\xcc\x81",
                                                                "\xcc\x88",
                                                                "\xf0\x9f\x98\x80",
                                                                "\xe2\x80\x8d",
                                                                "abcdefghijklmnop",
                                                                "\xc3",
                                                                "\xe2\x94\x80",
                                                                "~",
                                                                "\xef\xbc\xa1",
                                                                "0123456789012345678901234567890123456789",
                                                                "x\xef\xb8\x8f"};
    switch (pick(10)) {
        case 0:
        case 1: {
            std::string out = "\x1b[";
            int const count = pick(4);
            for (int i = 0; i < count; ++i) {
                if (i != 0) out += ';';
                out += number();
            }
            return out + kFinals[static_cast<std::size_t>(pick(static_cast<int>(kFinals.size())))];
        }
        case 2:
            return "\x1b[?" + std::to_string(kModes[static_cast<std::size_t>(pick(kModes.size()))]) +
                   (pick(2) ? "h" : "l");
        case 3: {
            static constexpr std::array<std::string_view, 13> kEscapes = {"D",  "E",  "H",  "M", "7", "8", "c",
                                                                          "(0", "(B", ")0", "=", ">", "#8"};
            return "\x1b" + std::string(kEscapes[static_cast<std::size_t>(pick(kEscapes.size()))]);
        }
        case 4: {
            static constexpr std::string_view kControls = "\b\t\n\v\f\r\x0e\x0f\a";
            return std::string(1, kControls[static_cast<std::size_t>(pick(kControls.size()))]);
        }
        case 5:
            return "\x1b[" + number() + ";" + number() + "r";
        case 6:
            return "\x1b[" + std::to_string(pick(108)) + ";" + std::to_string(pick(108)) + "m";
        case 7: {
            // A sequence with a leader, separator or intermediate out of place, maybe a control inside.
            static constexpr std::string_view kMisplaced = "?<>=:; $!\"'";
            std::string out = "\x1b[";
            // Pieces are drawn independently, so two numbers in a row run together and some
            // sequences come out well formed by chance.
            int const count = 1 + pick(4);
            for (int i = 0; i < count; ++i) {
                int const kind = pick(4);
                if (kind == 0) out += kMisplaced[static_cast<std::size_t>(pick(static_cast<int>(kMisplaced.size())))];
                if (kind == 1) out += number();
                if (kind == 2) out += ' ';
                // The subscript picks one byte out of the literal; a piece is a control about once
                // in sixteen.
                if (kind == 3 && pick(4) == 0) out += "\r\n\x07"[pick(3)];
            }
            return out + kFinals[static_cast<std::size_t>(pick(static_cast<int>(kFinals.size())))];
        }
        default:
            return std::string(kTexts[static_cast<std::size_t>(pick(kTexts.size()))]);
    }
}

std::string random_input(std::mt19937& random, std::size_t size) {
    std::string out;
    // The last piece may run past size, so the result can be a little longer; the longest piece,
    // 63 random bytes, still fits the 64 spare ones.
    out.reserve(size + 64);
    while (out.size() < size) {
        if (random() % 4 == 0) {
            std::size_t const run = random() % 64;
            for (std::size_t i = 0; i < run; ++i)
                out.push_back(static_cast<char>(random() & 0xFF));
        } else {
            out += random_action(random);
        }
    }
    return out;
}

// Draining comes first and nothing is fed in between, so the page and the snapshot describe the
// same moment.
void expect_page_matches(TerminalGrid& grid, PageCopy& page) {
    page.apply(grid.drain_diff());
    auto const snapshot = grid.snapshot();
    ASSERT_EQ(page.rows.size(), snapshot.rows);
    for (std::size_t row = 0; row < page.rows.size(); ++row) {
        // The snapshot's cells are one flat run, row after row: with 80 columns, row 2 is cells
        // 160 to 239.
        std::vector<GridCell> const want(
            snapshot.cells.begin() + static_cast<std::ptrdiff_t>(row * snapshot.cols),
            snapshot.cells.begin() + static_cast<std::ptrdiff_t>((row + 1) * snapshot.cols));
        ASSERT_TRUE(page.rows[row] == want) << "row " << row << " of the page differs from the snapshot";
    }
    // The row must be on the screen, but the column may equal cols: that is the cursor waiting to
    // wrap after the last column was written.
    EXPECT_LE(snapshot.modes.cursor_row, snapshot.rows - 1);
    EXPECT_LE(snapshot.modes.cursor_col, snapshot.cols);
}

TEST(TerminalGridRandomInput, AMegabyteLeavesThePageCopyEqualToTheSnapshot) {
    for (std::uint32_t const seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::string const input = random_input(random, seed == 1 ? 1024 * 1024 : 256 * 1024);
        TerminalGrid grid(24, 80);
        PageCopy page;
        std::size_t at = 0;
        std::size_t chunks = 0;
        while (at < input.size()) {
            // Chunks of 1 to 1024 bytes cut sequences and characters anywhere; the least length of
            // 1 keeps the loop moving.
            std::size_t const length = std::min<std::size_t>(1 + random() % 1024, input.size() - at);
            grid.feed(std::string_view(input).substr(at, length));
            at += length;
            // Queries in the random input leave replies behind; discarding them here keeps the
            // check after the loop down to the one reply it asks for.
            grid.take_replies();
            // A resize drains the grid and returns the diff, so it has to be applied, or the next
            // base_seq would not match the page's seq. Sizes run from 5 to 44 rows and 2 to 141
            // columns.
            if (++chunks % 97 == 0) {
                // Now and then the pane changes size, as the page's resize command does.
                page.apply(grid.resize(static_cast<std::uint16_t>(5 + random() % 40),
                                       static_cast<std::uint16_t>(2 + random() % 140)));
            } else if (random() % 3 == 0) {
                ASSERT_NO_FATAL_FAILURE(expect_page_matches(grid, page));
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_page_matches(grid, page));
        // Whatever state it was left in, a reset and a query still work.
        grid.feed(
            "\x18\x1b"
            "c\x1b[6n");
        // The reset sends the cursor home, so the report says row 1, column 1 whatever came
        // before.
        EXPECT_EQ(grid.take_replies(), "\x1b[1;1R");
        ASSERT_NO_FATAL_FAILURE(expect_page_matches(grid, page));
        // The JSON forms of a full screen stay valid.
        auto const parsed = nlohmann::json::parse(grid_diff_event_text("b", grid.resize(24, 80)));
        EXPECT_EQ(parsed.at("rows").size(), 24u);
    }
}

TEST(TerminalGridRandomInput, ABufferThatPrintedRandomBytesStillAnswersItsCommands) {
    auto const folder = std::filesystem::path(testing::TempDir()) / "grid-random-bytes";
    std::filesystem::create_directories(folder);
    auto const file = folder / "random.bin";
    {
        std::mt19937 random(7);
        // Binary mode keeps the bytes as they are, and the end of the block closes the stream, so
        // the shell reads a complete file.
        std::ofstream out(file, std::ios::binary);
        out << random_input(random, 1024 * 1024);
    }
    test::RecordingEmitter events;
    TerminalState state{events};
    // CAN ends any string the bytes left open, RIS the modes they left set.
    auto info = state.spawn_buffer(CreateTerminalBufferRequest{
        .profile_id = "profile-a",
        .command = "sh -c 'cat " + file.string() + "; printf \"\\030\\033c\"; stty sane; echo all-done; read x'"});
    ASSERT_TRUE(info) << info.error().message;
    bool shown = false;
    // The screen is looked at before waiting, so text that is already there is not missed. Each
    // round waits for one more diff event than the last, and a failed wait ends the loop.
    for (std::size_t count = 1; count < 5000 && !shown; ++count) {
        auto const snapshot = state.snapshot("profile-a", info->id);
        ASSERT_TRUE(snapshot) << snapshot.error().message;
        for (auto const& line : rendered_grid_lines(snapshot->second))
            shown = shown || line.find("all-done") != std::string::npos;
        if (!shown && !events.wait_for(std::string(kGridDiffEvent), count)) break;
    }
    EXPECT_TRUE(shown);
    // The shell sits in read after the echo and the carriage return lets it finish, so the calls
    // below must work, and the buffer stay listed, whether or not it has already exited.
    EXPECT_TRUE(state.write("profile-a", info->id, "\r"));
    EXPECT_TRUE(state.resize("profile-a", info->id, 100, 30));
    EXPECT_TRUE(state.scrollback("profile-a", info->id, 0, 10));
    auto const listed = state.list("profile-a");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    state.kill_all();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tavro::terminals
