// The screen model against a well-kept terminal emulator: xterm.js (headless, Unicode 11 widths,
// pinned in tests/terminals/xterm-reference) is fed the same bytes, and both screens are compared
// cell by cell (text, width, colours, attributes) and by cursor position.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/process.hpp"
#include "core/source_checkout.hpp"
#include "terminals/terminal_grid.hpp"

namespace tavro::terminals {
namespace {

std::filesystem::path reference_dir() { return source_checkout_dir() / "tests" / "terminals" / "xterm-reference"; }
std::filesystem::path recordings_dir() { return source_checkout_dir() / "tests" / "terminals" / "recordings"; }

struct Size {
    std::uint16_t rows;
    std::uint16_t cols;
};

// The bytes of a case, fed in as separate writes (a character cut between reads).
struct Sample {
    std::string name;
    Size size;
    std::vector<std::string> writes;
};

std::string csi(std::string const& body) { return "\x1b[" + body; }
std::string cup(int row, int col) { return csi(std::to_string(row) + ";" + std::to_string(col) + "H"); }

// Every row numbered and coloured a little, so that moved rows are told apart.
std::string filled(Size size) {
    std::string out = csi("H");
    for (int row = 1; row <= size.rows; ++row) {
        out += cup(row, 1) + csi(std::to_string(31 + row % 7) + "m") + "row " + std::to_string(row) + csi("m") +
               " the quick brown fox " + std::to_string(row * 7);
    }
    return out;
}

using Maker = std::function<std::string(Size)>;

struct Family {
    char const* name;
    Maker make;
};

// Each family alone, then mixed.
std::vector<Family> const& families() {
    static std::vector<Family> const list = {
        {"ich", [](Size s) { return filled(s) + cup(3, 5) + csi("3@") + cup(4, 1) + csi("44m") + csi("200@") + "X"; }},
        {"dch",
         [](Size s) {
             return filled(s) + cup(3, 5) + csi("2P") + cup(5, s.cols - 2) + csi("9P") + csi("P") + cup(7, 1) +
                    csi("45m") + std::string(s.cols, '#') + cup(7, 5) + csi("3P");
         }},
        {"ech", [](Size s) { return filled(s) + cup(2, 3) + csi("41m") + csi("4X") + cup(6, 8) + csi("999X"); }},
        {"il_dl",
         [](Size s) {
             return filled(s) + cup(5, 3) + csi("2L") + "a" + cup(10, 4) + csi("3M") + "b" + cup(s.rows - 1, 1) +
                    csi("999L");
         }},
        {"region_il_dl",
         [](Size s) {
             return filled(s) + csi("5;15r") + cup(7, 9) + csi("2L") + cup(9, 1) + csi("M") + cup(3, 1) + csi("L") +
                    cup(17, 1) + csi("M") + cup(15, 2) + csi("4L") + "end";
         }},
        {"region_ind_ri",
         [](Size s) {
             return filled(s) + csi("4;12r") + cup(12, 5) +
                    "\x1b"
                    "D\x1b"
                    "D\x1b"
                    "Dx" +
                    cup(4, 3) + "\x1bM\x1bMy" + cup(1, 1) + "\x1bMz" + cup(s.rows, 1) +
                    "\x1b"
                    "Dw";
         }},
        {"region_su_sd",
         [](Size s) {
             return filled(s) + csi("3;10r") + csi("2S") + csi("5T") + cup(1, 1) + "top" + csi("12;20r") + csi("99S");
         }},
        {"full_su_sd", [](Size s) { return filled(s) + csi("3S") + csi("T") + csi("42m") + csi("2S") + "x"; }},
        {"sd_background", [](Size s) { return filled(s) + csi("42m") + csi("2T") + "x"; }},
        {"cuu_cud_region",
         [](Size) { return csi("5;10r") + cup(7, 3) + csi("9A") + "u" + cup(8, 3) + csi("9B") + "d"; }},
        {"pending_wrap_moves",
         [](Size s) {
             std::string const row(s.cols, '=');
             return row + csi("A") + "a" + cup(5, 1) + row + csi("B") + "b" + cup(8, 1) + row + csi("2D") + "c" +
                    cup(10, 1) + row + csi("12d") + "d" + cup(14, 1) + row +
                    ""
                    "7" +
                    cup(1, 1) +
                    ""
                    "8" +
                    "e";
         }},
        {"nel",
         [](Size s) {
             return "abc\x1b"
                    "Edef" +
                    cup(s.rows, 4) +
                    "bottom\x1b"
                    "Enext\x1b"
                    "E";
         }},
        {"rep",
         [](Size s) {
             return "x" + csi("5b") + "\r\n\xe4\xb8\xad" + csi("3b") + "\r\na" + csi("m") + csi("4b") + "\r\n" +
                    std::string(s.cols - 2, '-') + "y" + csi("5b") + "\r\nq" + csi("b") + csi("b");
         }},
        {"hvp_hpr_vpr",
         [](Size) {
             return csi("5;10f") + "X" + csi("3a") + "Y" + csi("2e") + "Z" + csi("999a") + "W" + csi("999e") + "V";
         }},
        {"cnl_cpl_edges",
         [](Size s) {
             return cup(s.rows, 5) + csi("3E") + "X" + cup(1, 5) + csi("2F") + "Y" + csi("5;10r") + cup(10, 3) +
                    csi("4E") + "a" + cup(5, 3) + csi("3F") + "b" + cup(12, 1) + csi("99E") + "c" + cup(2, 1) +
                    csi("9F") + "d";
         }},
        {"tab_stops",
         [](Size) {
             return std::string("\ta\tb\r\n") + csi("3g") + csi("5G") + "\x1bH" + csi("15G") + "\x1bH" + csi("40G") +
                    "\x1bH\r\tX\tY\tZ\t!" + csi("2Z") + "<" + "\r\n" + csi("15G") + csi("g") + "\r\tP\tQ" + csi("3I") +
                    "R";
         }},
        {"tab_stops_reset",
         [](Size) {
             return csi("3g") +
                    "\x1b"
                    "c" +
                    "\tafter\tris";
         }},
        {"cht_cbt", [](Size) { return csi("3I") + "a" + csi("2Z") + "b" + csi("99Z") + "c" + csi("99I") + "d"; }},
        {"tab_bs_pending_wrap",
         [](Size s) {
             return std::string(s.cols, 'a') + "\tX\r\n" + std::string(s.cols, 'b') + "\bY\r\n" +
                    std::string(s.cols, 'c') + csi("I") + "Z";
         }},
        {"decawm_off",
         [](Size s) {
             return csi("?7l") + std::string(s.cols + 10, 'n') + "\r\n" + std::string(s.cols - 1, 'w') +
                    "\xe4\xb8\xad" + "\r\n" + csi("?7h") + std::string(s.cols + 3, 'y');
         }},
        {"decom",
         [](Size) {
             return csi("5;10r") + csi("?6h") + cup(1, 1) + "A" + cup(99, 5) + "B" + csi("3d") + "C" + csi("2;7f") +
                    "E" + csi("?6l") + cup(1, 1) + "D";
         }},
        {"decstbm_cursor", [](Size) { return cup(10, 10) + csi("3;20r") + "X" + cup(8, 8) + csi("r") + "Y"; }},
        {"vt_ff", [](Size s) { return "a\vb\fc" + cup(s.rows, 1) + "bottom\v\fend"; }},
        {"ris",
         [](Size s) {
             return filled(s) + csi("1;41m") + csi("?25l") +
                    "\x1b"
                    "cafter";
         }},
        {"ed3", [](Size s) { return filled(s) + csi("3J"); }},
        {"sgr_bold_dim",
         [](Size) {
             return csi("1;2m") + "A" + csi("22m") + "B" + csi("2;1m") + "C" + csi("m") + csi("1m") + csi("2m") + "D" +
                    csi("22;1m") + "E" + csi("0m");
         }},
        {"alt_1049_cursor",
         [](Size) { return "main" + cup(5, 7) + csi("?1049h") + "X" + cup(2, 2) + "Y" + csi("?1049l") + "Z"; }},
        {"alt_1047_cursor", [](Size) { return cup(3, 4) + csi("?1047h") + "alt" + csi("?1047l") + "Q"; }},
        {"lf_pending_wrap", [](Size s) { return std::string(s.cols, 'l') + "\nX"; }},
        {"combining",
         [](Size s) {
             return "e\xcc\x81 a\xcc\x80\xcc\xa3 \xe4\xb8\xad\xcc\x88 x\xe2\x80\x8d" + cup(2, s.cols) + "q\xcc\x81" +
                    cup(3, 1) + "n\xcc\x83" + csi("3b");
         }},
        {"wide_edits",
         [](Size) {
             return "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97" + cup(1, 2) + csi("@") + cup(2, 1) +
                    "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97" + cup(2, 2) + csi("P") + cup(3, 1) +
                    "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97" + cup(3, 4) + csi("X") + cup(4, 1) +
                    "\xe4\xb8\xad\xe6\x96\x87" + cup(4, 2) + csi("K");
         }},
        {"line_edited_in_the_middle",
         [](Size) {
             return "The quick brown fox jumps over the lazy dog" + cup(1, 5) + csi("6@") + "slow, " + cup(1, 21) +
                    csi("4P") + cup(1, 30) + csi("3X") + csi("4h") + "INS" + csi("4l") + cup(1, 1) + csi("2P");
         }},
        {"region_scrolling_mixed",
         [](Size s) {
             std::string out = filled(s) + csi("6;18r") + cup(18, 1);
             for (int i = 0; i < 7; ++i)
                 out += "\nline " + std::to_string(i);
             out += cup(6, 1) + "\x1bM\x1bM" + csi("2S") + cup(10, 1) + csi("3L") + csi("43m") + csi("T") + csi("2M") +
                    csi("m") + cup(18, 1) +
                    "\x1b"
                    "E" +
                    "last" + csi("r") + cup(s.rows, 1) + "\n\nafter";
             return out;
         }},
        {"decaln", [](Size s) { return filled(s) + cup(7, 9) + "\x1b#8" + "X"; }},
        {"decaln_in_region",
         [](Size s) { return filled(s) + csi("5;15r") + cup(10, 3) + "\x1b#8" + "X" + cup(12, 1) + "\nY"; }},
        // xterm resets the margins; xterm.js keeps them (listed below): a line feed on the last
        // row then scrolls the whole screen here.
        {"decaln_resets_margins", [](Size s) { return filled(s) + csi("5;15r") + "\x1b#8" + cup(s.rows, 1) + "\nY"; }},
        // A byte out of place in a control sequence: ignored through the final byte, and what
        // follows prints as text.
        {"csi_leader_out_of_place",
         [](Size) { return "a" + csi("3?m") + "b" + csi("2;>5H") + "c" + csi("?>1h") + "d" + csi("1;<2m") + "e"; }},
        {"csi_colon_out_of_place", [](Size) { return "a" + csi("1 :q") + "b" + csi("3 ;4:5m") + "c"; }},
        {"csi_intermediate_out_of_place",
         [](Size) { return "a" + csi("1 2q") + "b" + csi(" ?h") + "c" + csi("4$ 3H") + "d" + csi("3?\r5m") + "e"; }},
        {"mixed_everything",
         [](Size s) {
             return filled(s) + csi("2;12r") + cup(4, 6) + csi("2@") + "in" + csi("3P") + csi("2L") + "\tT" +
                    csi("1;2;4m") + "x" + csi("6b") + csi("m") + "\x1bM" + cup(12, 1) +
                    "\x1b"
                    "D\x1b"
                    "E" +
                    csi("?7l") + std::string(s.cols + 2, '>') + csi("?7h") + csi("?6h") + cup(2, 3) + "origin" +
                    csi("?6l") + csi("r") + csi("2X") + "\f" + csi("3S") + csi("E") + csi("F") + "end";
         }},
    };
    return list;
}

// Where this model does not follow xterm.js, and why.
std::map<std::string, std::string> const& known_differences() {
    std::string const sd_background =
        "xterm.js brings SD's rows in with the default background (its SU and real xterm use the pen's); "
        "here every row a scroll brings in is made of erase cells";
    std::string const alt_1047 =
        "leaving 47 or 1047 puts the cursor back where it was on entering, as the alternate-screen record "
        "holds it; xterm.js leaves it where the alternate screen had it";
    std::string const cuu_cud =
        "CUU and CUD ignore the scroll region here, a rule this model keeps; xterm stops them at its margins";
    std::string const decaln = "DECALN resets the margins here, as xterm does; xterm.js keeps them";
    static std::map<std::string, std::string> const list = {
        {"cuu_cud_region_80x24", cuu_cud},       {"cuu_cud_region_132x40", cuu_cud},
        {"sd_background_80x24", sd_background},  {"sd_background_132x40", sd_background},
        {"alt_1047_cursor_80x24", alt_1047},     {"alt_1047_cursor_132x40", alt_1047},
        {"decaln_resets_margins_80x24", decaln}, {"decaln_resets_margins_132x40", decaln},
    };
    return list;
}

// Cases whose bytes come in more than one write.
struct SplitFamily {
    char const* name;
    std::function<std::vector<std::string>(Size)> make;
};

std::vector<SplitFamily> const& split_families() {
    static std::vector<SplitFamily> const list = {
        {"marks_in_a_later_write",
         [](Size s) {
             return std::vector<std::string>{
                 "e",    "\xcc\x81", " a\xcc\x80", "\xcc\xa3" + cup(2, s.cols) + "q", "\xcc\x81" + cup(3, 1) + "o\xcc",
                 "\x88x"};
         }},
        {"marks_after_a_wide_base_in_a_later_write",
         [](Size s) {
             return std::vector<std::string>{
                 "\xe4\xb8\xad", "\xcc\x88", "\xe6\x96\x87\xcc", "\x81\xcc\x83", cup(2, s.cols - 1) + "\xe5\xad\x97",
                 "\xcc\x81z"};
         }},
    };
    return list;
}

std::vector<Sample> corpus() {
    std::vector<Sample> out;
    for (Size const size : {Size{24, 80}, Size{40, 132}}) {
        std::string const suffix = "_" + std::to_string(size.cols) + "x" + std::to_string(size.rows);
        for (auto const& family : families())
            out.push_back(Sample{.name = family.name + suffix, .size = size, .writes = {family.make(size)}});
        for (auto const& family : split_families())
            out.push_back(Sample{.name = family.name + suffix, .size = size, .writes = family.make(size)});
    }
    for (auto const& entry : std::filesystem::directory_iterator(recordings_dir())) {
        if (entry.path().extension() != ".bin") continue;
        // less_80x24.bin: the size it was recorded at.
        std::string const stem = entry.path().stem().string();
        auto const size_at = stem.rfind('_');
        auto const by = stem.find('x', size_at);
        Size const size{static_cast<std::uint16_t>(std::stoi(stem.substr(by + 1))),
                        static_cast<std::uint16_t>(std::stoi(stem.substr(size_at + 1, by - size_at - 1)))};
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        out.push_back(Sample{.name = "recorded_" + stem, .size = size, .writes = {bytes.str()}});
    }
    return out;
}

nlohmann::json reference_screens(std::vector<Sample> const& samples) {
    auto request = nlohmann::json::array();
    for (auto const& sample : samples) {
        auto writes = nlohmann::json::array();
        for (auto const& bytes : sample.writes)
            writes.push_back(base64_encode(bytes));
        request.push_back(
            {{"name", sample.name}, {"rows", sample.size.rows}, {"cols", sample.size.cols}, {"writes", writes}});
    }
    SpawnOptions options;
    options.program = "node";
    options.args = {(reference_dir() / "screen.mjs").string()};
    options.working_directory = reference_dir();
    options.environment = Environment::current();
    auto ran = run_and_capture(std::move(options),
                               CaptureOptions{.input = request.dump(), .time_limit = std::chrono::seconds(120)});
    if (!ran || !ran->status.success()) {
        ADD_FAILURE() << "the reference terminal did not run: " << (ran ? ran->stderr_text : ran.error().message);
        return nlohmann::json::array();
    }
    return nlohmann::json::parse(ran->stdout_text);
}

std::uint32_t first_code_point(std::string_view text) {
    auto const lead = static_cast<unsigned char>(text[0]);
    int const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length && i < static_cast<int>(text.size()); ++i)
        code = (code << 6) | (static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) & 0x3F);
    return code;
}

// The differences between the two screens, at most a few of them described.
std::vector<std::string> differences(Sample const& sample, nlohmann::json const& reference) {
    std::vector<std::string> out;
    TerminalGrid grid(sample.size.rows, sample.size.cols);
    for (auto const& bytes : sample.writes)
        grid.feed(bytes);
    auto const snapshot = grid.snapshot();
    int const want_row = reference.at("cursorRow");
    int const want_col = reference.at("cursorCol");
    if (snapshot.modes.cursor_row != want_row || snapshot.modes.cursor_col != want_col) {
        out.push_back("cursor at " + std::to_string(snapshot.modes.cursor_row) + "," +
                      std::to_string(snapshot.modes.cursor_col) + ", xterm " + std::to_string(want_row) + "," +
                      std::to_string(want_col));
    }
    auto const& cells = reference.at("cells");
    for (std::size_t i = 0; i < snapshot.cells.size() && out.size() < 6; ++i) {
        auto const& cell = snapshot.cells[i];
        auto const& theirs = cells.at(i);
        std::string const text = theirs.is_null() ? "" : theirs.at(0).get<std::string>();
        int const width = theirs.is_null() ? 1 : theirs.at(1).get<int>();
        std::uint32_t const fg = theirs.is_null() ? kDefaultColor : theirs.at(2).get<std::uint32_t>();
        std::uint32_t const bg = theirs.is_null() ? kDefaultColor : theirs.at(3).get<std::uint32_t>();
        std::uint8_t const attrs = theirs.is_null() ? 0 : theirs.at(4).get<std::uint8_t>();
        std::uint8_t ours = cell.attrs;
        // An erase cell here keeps the pen's inverse bit (the page draws erased areas inverse
        // under an inverse pen); xterm.js keeps only the background.
        if (cell.ch == 0 && text.empty()) ours &= static_cast<std::uint8_t>(~cell_attr::kInverse);
        // The whole grapheme, and its first code point as the cell's own.
        std::string const grapheme = grid_cell_text(cell);
        bool const same_base = text.empty() ? cell.ch == 0 : cell.ch == first_code_point(text);
        if (grapheme == text && same_base && cell.width == width && cell.fg == fg && cell.bg == bg && ours == attrs)
            continue;
        out.push_back("row " + std::to_string(i / sample.size.cols) + " col " + std::to_string(i % sample.size.cols) +
                      ": " + grid_cell_json(cell).dump() + ", xterm " + theirs.dump());
    }
    return out;
}

TEST(TerminalGridAgainstXterm, EveryCellAndTheCursorMatch) {
    ASSERT_TRUE(std::filesystem::is_directory(reference_dir() / "node_modules" / "@xterm" / "headless"))
        << "the reference terminal is not installed: run scripts/bootstrap (npm ci in "
           "tests/terminals/xterm-reference/)";
    auto const samples = corpus();
    auto const reference = reference_screens(samples);
    ASSERT_EQ(reference.size(), samples.size());
    std::size_t recorded = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto const& sample = samples[i];
        SCOPED_TRACE(sample.name);
        if (sample.name.starts_with("recorded_")) ++recorded;
        auto const found = differences(sample, reference[i]);
        auto const known = known_differences().find(sample.name);
        if (known != known_differences().end()) {
            EXPECT_FALSE(found.empty()) << "listed as different but matches: " << known->second;
            continue;
        }
        std::string described;
        for (auto const& line : found)
            described += "\n  " + line;
        EXPECT_TRUE(found.empty()) << described;
    }
    EXPECT_GE(recorded, 6u);
}

}  // namespace
}  // namespace tavro::terminals
