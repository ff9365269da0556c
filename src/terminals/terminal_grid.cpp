/*
 * Turns the bytes a terminal program prints into a screen of cells and reports what changed since
 * the last report. feed() joins new bytes to any string held back earlier, write_to_parser()
 * reworks sequences the libvterm parser would mishandle, and the parser's callbacks then edit the
 * screen, cursor, pen and modes. Each edit also leaves a trace (dirty rows, recorded scrolls, a
 * pending title, replies for the program) that drain_diff(), resize() and take_replies() hand over
 * once and clear, while snapshot() copies the whole state and clears nothing. The grid takes no
 * lock of its own, so calls on one grid must not overlap; the table of combining marks is shared
 * by every grid and has its own mutex. The JSON functions at the top turn diffs and snapshots into
 * messages.
 */
#include "terminals/terminal_grid.hpp"

#include <utf8proc.h>
#include <vterm.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/json_writer.hpp"
#include "core/unicode.hpp"

namespace tavro::terminals {

// The scrollback's memory bound counts on it.
static_assert(sizeof(GridCell) == 16);

namespace {

constexpr std::uint32_t kGridReplacementCharacter = 0xFFFD;
// Counted in UTF-8 bytes, not characters; set_title stops before the character that would pass it,
// so a title is not cut inside a character.
constexpr std::size_t kGridTitleLimitBytes = 256;

// Parameters are applied as 16-bit values.
std::uint16_t grid_param16(long value) {
    // libvterm marks an absent parameter with a very large number. Without this test it would be
    // clamped to 65535 below, and a missing count would act as a huge one.
    if (value < 0 || CSI_ARG_IS_MISSING(value)) return 0;
    return static_cast<std::uint16_t>(std::min<long>(CSI_ARG(value), 65535));
}

// A count or one-based position: 0 and missing mean 1.
std::uint16_t grid_count(long const* args, int count, int index) {
    // Also covers a parameter that was not sent at all: `CSI 5 H` has one parameter, so its column
    // (index 1) reads as 1 without touching memory past the array.
    if (index >= count) return 1;
    std::uint16_t const value = grid_param16(args[index]);
    return value == 0 ? 1 : value;
}

// Cursor arithmetic must not wrap. From column 10 a move by 65530 gives 65535, which the caller
// then limits to the last column; in plain 16-bit arithmetic it would land on column 4.
std::uint16_t grid_saturating_add(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{a} + b, 65535));
}

// True for an empty list too. csi() uses it to tell a plain `CSI s`, which saves the cursor, from
// the form with parameters.
bool grid_all_missing(long const* args, int count) {
    for (int i = 0; i < count; ++i) {
        if (!CSI_ARG_IS_MISSING(args[i])) return false;
    }
    return true;
}

// The first parameter, or `fallback` when it is missing.
long grid_first_param(long const* args, int count, long fallback) {
    // Unlike grid_count, an explicit 0 stays 0, because for commands such as J, K and g it is a
    // mode of its own and not a count.
    if (count == 0 || CSI_ARG_IS_MISSING(args[0])) return fallback;
    return CSI_ARG(args[0]);
}

// VT100 special graphics for 0x60..0x7E.
constexpr std::array<std::uint32_t, 31> kGridLineDrawing = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

// Number of columns a character takes: 0 for a combining mark, which print() sends to add_mark, 2
// for a wide one, otherwise 1. The clamp keeps the result within what a cell's width can mean to
// the rest of the grid.
int grid_char_width(std::uint32_t ch) {
    if (ch < 0xA0) return 1;
    int const width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(ch));
    return std::clamp(width, 0, 2);
}

// Private modes xterm names that this grid does not act on (counted); others are ignored.
bool grid_named_private_mode(long mode) {
    // None of these has a case in set_private_mode, which asks here from its default branch. The
    // array size must match the list: one too large would fill up with zeros and make mode 0 a
    // named one.
    static constexpr std::array<long, 25> kNamed = {2,    3,    4,    5,    8,    9,    12,   40,   41,
                                                    42,   44,   45,   66,   67,   69,   1001, 1004, 1005,
                                                    1007, 1015, 1016, 1034, 1048, 2026, 2027};
    return std::ranges::find(kNamed, mode) != kNamed.end();
}

// OSC numbers with a known meaning that the grid leaves alone.
bool grid_known_osc(long number) {
    // Titles (0 and 2) are taken by osc() before it asks here. A number accepted here is dropped
    // without raising the unhandled count.
    switch (number) {
        case 1:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 22:
        case 46:
        case 50:
        case 51:
        case 52:
        case 104:
        case 105:
        case 106:
        case 133:
        case 633:
        case 777:
        case 1337:
        case 3008:
            return true;
        default:
            return (number >= 10 && number <= 19) || (number >= 110 && number <= 119);
    }
}

// Bounds what feed() keeps back, counted from the string's ESC. A program that opens a string and
// never ends it can therefore not make the grid store output without limit.
constexpr std::size_t kGridHeldStringLimit = 64 * 1024;

// A byte the parser runs or skips between a string's ESC and the byte after it. There it copies
// the string of negative length when a backslash follows; in front of the ESC it does the same
// as a control inside the string, so such a byte is moved there. BEL would end the string there
// instead, and runs as nothing, so it is dropped.
bool grid_moves_before_string_escape(unsigned char byte) {
    // ESC, CAN and SUB are left out because they end or restart the sequence themselves. BEL does
    // pass this test; write_to_parser drops it instead of moving it.
    return (byte < 0x20 && byte != 0x1b && byte != 0x18 && byte != 0x1a) || byte == 0x7f;
}

// Where the last OSC or DCS string of `data` starts when it is not finished yet (no BEL, CAN,
// SUB or ESC after its opener, an ESC with nothing but controls after it counting as unfinished), or where an
// escape that may still become such an opener starts when `data` ends inside it.
std::size_t grid_unterminated_string_start(std::string_view data) {
    // The loop below starts from size() - 1, which would wrap round on an empty view.
    if (data.empty()) return std::string_view::npos;
    // Controls, intermediates, DEL and bytes from 0x80 written between the ESC and its ']' or 'P'
    // do not end the escape for the parser (it runs or skips them), so the opener is the ESC
    // before them.
    auto const in_escape = [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return (byte < 0x30 || byte >= 0x7f) && c != '\x1b' && c != '\x18' && c != '\x1a';
    };
    std::size_t at = std::string_view::npos;
    // Searches backwards from the byte before the last, since an opener needs at least one byte
    // after its ESC. For the five bytes a, b, ESC, ], x it starts at index 3 and finds the ESC at
    // 2. An ESC in last place is left to the check at the end.
    for (std::size_t i = data.size() - 1; i-- > 0 && at == std::string_view::npos;) {
        if (data[i] != '\x1b') continue;
        std::size_t next = i + 1;
        while (next < data.size() && in_escape(data[next]))
            ++next;
        // Only the last opener matters: an ESC that opens a later string has already ended the
        // earlier one.
        if (next < data.size() && (data[next] == ']' || data[next] == 'P')) at = i;
    }
    if (at != std::string_view::npos) {
        std::size_t opened = at + 1;
        // Needs no bounds check, because the search above stopped at this ESC only after seeing
        // its ']' or 'P'.
        while (data[opened] != ']' && data[opened] != 'P')
            ++opened;
        // An ESC ends it once a byte follows that is not one moved in front of it.
        bool finished = false;
        for (std::size_t i = opened + 1; i < data.size() && !finished; ++i) {
            char const c = data[i];
            if (c == '\x1b') {
                std::size_t after = i + 1;
                while (after < data.size() && grid_moves_before_string_escape(static_cast<unsigned char>(data[after])))
                    ++after;
                // With nothing but movable controls up to the end of the data, the ESC may still
                // be the first half of ESC \, so the string stays open and is held whole.
                finished = after < data.size();
                i = after - 1;
                continue;
            }
            finished = c == '\x07' || c == '\x18' || c == '\x1a';
        }
        // Everything from the opener on is kept back, including controls inside the string, so the
        // parser later gets it in one piece.
        if (!finished) return at;
    }
    // Fed now, the escape's opener would come in the next write and the parser would run the
    // string's controls before its end arrives; held, it goes in with the rest as above.
    std::size_t const last_escape = data.rfind('\x1b');
    // No ESC at all, so nothing can be pending and npos tells feed() to pass everything on.
    if (last_escape == std::string_view::npos) return last_escape;
    for (std::size_t i = last_escape + 1; i < data.size(); ++i) {
        // A byte such as '[' settles what the escape is, so a cut CSI sequence is not held back. A
        // lone ESC at the very end skips this loop and is held.
        if (!in_escape(data[i])) return std::string_view::npos;
    }
    return last_escape;
}

// Four bytes hold the longest UTF-8 form. For a value it can't encode utf8proc reports length 0,
// and nothing is appended.
void grid_append_utf8(std::string& out, std::uint32_t ch) {
    utf8proc_uint8_t buffer[4];
    auto const length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(ch), buffer);
    out.append(reinterpret_cast<char const*>(buffer), static_cast<std::size_t>(length));
}

nlohmann::ordered_json grid_row_json(GridRow const& row) {
    auto cells = nlohmann::ordered_json::array();
    for (auto const& cell : row) {
        cells.push_back(grid_cell_json(cell));
    }
    return cells;
}

// Writes just the values that differ from their defaults, so a reader has to take a missing member
// as 0, off or false. grid_diff_event_text spells out the same members by hand.
void grid_modes_json(nlohmann::ordered_json& out, GridModes const& modes) {
    if (modes.scrollback_len != 0) out["scrollbackLen"] = modes.scrollback_len;
    if (modes.scrollback_base != 0) out["scrollbackBase"] = modes.scrollback_base;
    // The enum's number is what travels, so reordering MouseTracking would change the meaning of
    // the message for its reader.
    if (modes.mouse_tracking != MouseTracking::Off) out["mouseTracking"] = static_cast<int>(modes.mouse_tracking);
    if (modes.mouse_sgr) out["mouseSgr"] = true;
}

}  // namespace

// The parser layer of libvterm hands every action to these; the state and screen layers are
// never created.
struct TerminalGrid::Parser {
    static TerminalGrid& grid(void* user) { return *static_cast<TerminalGrid*>(user); }

    // Takes the leading run of printable bytes and returns its length. Unlike the other callbacks
    // it neither flushes a partial UTF-8 character nor forgets the last printed one: a character
    // cut between two writes goes on in this run.
    static int on_text(char const* bytes, std::size_t length, void* user) {
        // The parser offers everything up to the end of the chunk; text ends at a control byte.
        std::size_t eaten = 0;
        while (eaten < length) {
            auto const byte = static_cast<unsigned char>(bytes[eaten]);
            if (byte < 0x20 || byte == 0x7F) break;
            ++eaten;
        }
        if (eaten == 0) return 0;
        // Tells feed() that the screen may have changed; it raises the sequence number once per
        // call, however many actions the bytes held.
        grid(user).m_acted = true;
        grid(user).text(std::string_view(bytes, eaten));
        return static_cast<int>(eaten);
    }
    static int on_control(unsigned char code, void* user) {
        // Comes first so the replacement for a cut character lands at the cursor's old place,
        // before the control moves it.
        grid(user).flush_partial_utf8();
        grid(user).m_acted = true;
        grid(user).control(code);
        // Whatever comes between a character and `CSI b` cancels the repeat, so the remembered
        // character is cleared after each control and sequence.
        grid(user).m_last_printed = 0;
        return 1;
    }
    static int on_escape(char const* bytes, std::size_t length, void* user) {
        grid(user).flush_partial_utf8();
        grid(user).m_acted = true;
        grid(user).escape(std::string_view(bytes, length));
        grid(user).m_last_printed = 0;
        return 1;
    }
    static int on_csi(char const* leader, long const args[], int count, char const* intermediates, char command,
                      void* user) {
        grid(user).flush_partial_utf8();
        grid(user).m_acted = true;
        auto& g = grid(user);
        // The last printed character is taken over before the command runs, since `CSI b` itself
        // prints and would change it. After an x, `CSI 3 b` gives xxxx; a second `CSI 3 b` right
        // behind it finds 0 and prints nothing.
        g.m_repeat = std::exchange(g.m_last_printed, 0);
        g.m_repeat_marks = g.m_last_printed_marks;
        // The parser passes null for an absent leader or intermediates, and a string_view must not
        // be built from null.
        g.csi(leader ? leader : "", args, count, intermediates ? intermediates : "", command);
        g.m_last_printed = 0;
        return 1;
    }
    static int on_osc(char const* text, std::size_t length, void* user) {
        grid(user).flush_partial_utf8();
        grid(user).m_acted = true;
        grid(user).osc(std::string_view(text, length));
        grid(user).m_last_printed = 0;
        return 1;
    }
    static int on_dcs(char const*, std::size_t, void* user) {
        grid(user).flush_partial_utf8();
        grid(user).m_acted = true;
        // No device control string has an effect here; its contents are dropped and only the
        // counter shows that one came.
        grid(user).count_unhandled();
        grid(user).m_last_printed = 0;
        return 1;
    }
};

namespace {

// Has static storage because libvterm keeps the pointer to the table instead of copying it.
VTermParserCallbacks const kGridParserCallbacks = {
    .text = &TerminalGrid::Parser::on_text,
    .control = &TerminalGrid::Parser::on_control,
    .escape = &TerminalGrid::Parser::on_escape,
    .csi = &TerminalGrid::Parser::on_csi,
    .osc = &TerminalGrid::Parser::on_osc,
    .dcs = &TerminalGrid::Parser::on_dcs,
    .resize = nullptr,
};

}  // namespace

namespace {

// Every grid's combining-mark sequences, made once and kept for the process: few distinct ones
// occur, and a cell stays 16 bytes.
struct GridMarksTable {
    // Guards by_id and ids together. Grids fed on different threads share this table, so both are
    // read and written under it.
    std::mutex lock;
    // The index is the id stored in a cell. Entry 0 is the empty sequence, so 0 in a cell means no
    // marks and real ids start at 1.
    std::vector<std::u32string> by_id{std::u32string()};
    // The way back from a sequence to its id. An entry is added to both containers or to neither,
    // and none is removed, so an id in a cell keeps its meaning.
    std::unordered_map<std::u32string, std::uint16_t> ids{};
};

GridMarksTable& grid_marks_table() {
    // Built on first use; the language makes that first use by several threads at once run the
    // constructor a single time.
    static GridMarksTable table;
    return table;
}

}  // namespace

// Returns a copy, because another grid may add a sequence and move the vector's storage as soon as
// the lock is released. An unknown id reads as no marks.
std::u32string grid_marks(std::uint16_t id) {
    auto& table = grid_marks_table();
    std::scoped_lock const held(table.lock);
    return id < table.by_id.size() ? table.by_id[id] : std::u32string();
}

// Finds or creates the id of a sequence. 0 stands for an empty sequence and also for a refusal
// (too many marks, or a full table), so a caller adding a mark has to treat 0 as failure.
std::uint16_t grid_marks_id(std::u32string_view marks) {
    if (marks.empty() || marks.size() > kGridMarksLimit) return 0;
    auto& table = grid_marks_table();
    std::scoped_lock const held(table.lock);
    std::u32string key(marks);
    auto const found = table.ids.find(key);
    if (found != table.ids.end()) return found->second;
    // Ids are 16 bits: at 65536 entries the last id, 65535, is in use and a further one would wrap
    // to 0. The lookup comes before this test, so sequences already known still work with a full
    // table.
    if (table.by_id.size() > std::numeric_limits<std::uint16_t>::max()) return 0;
    auto const id = static_cast<std::uint16_t>(table.by_id.size());
    // Copied first and moved afterwards; the other way round would store an emptied string under
    // the new id.
    table.by_id.push_back(key);
    table.ids.emplace(std::move(key), id);
    return id;
}

// The cell's character with its marks as UTF-8. Empty for ch 0, which is both a blank cell and the
// second half of a wide character.
std::string grid_cell_text(GridCell const& cell) {
    std::string out;
    if (cell.ch == 0 || !utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cell.ch))) return out;
    grid_append_utf8(out, cell.ch);
    if (cell.marks != 0) {
        for (char32_t const mark : grid_marks(cell.marks))
            grid_append_utf8(out, mark);
    }
    return out;
}

nlohmann::ordered_json grid_cell_json(GridCell const& cell) {
    nlohmann::ordered_json out;
    out["ch"] = cell.ch;
    out["width"] = cell.width;
    // Default colours and empty attributes are left out, so an ordinary cell is sent as its
    // character and width alone.
    if (cell.fg != kDefaultColor) out["fg"] = cell.fg;
    if (cell.bg != kDefaultColor) out["bg"] = cell.bg;
    if (cell.attrs != 0) out["attrs"] = cell.attrs;
    // Sent just for cells with marks, where ch alone is not the whole text; it holds the base
    // character followed by its marks.
    if (cell.marks != 0) out["text"] = grid_cell_text(cell);
    return out;
}

// Must produce the same members in the same order as grid_diff_event_text; a change to one belongs
// in the other as well.
nlohmann::ordered_json grid_diff_event_json(std::string_view buffer_id, GridDiff const& diff) {
    nlohmann::ordered_json out;
    out["bufferId"] = buffer_id;
    out["baseSeq"] = diff.base_seq;
    out["seq"] = diff.seq;
    // A receiver has to apply the scrolls before the rows: row numbers and cells describe the
    // screen as it is after all the scrolling.
    if (!diff.scrolls.empty()) {
        auto scrolls = nlohmann::ordered_json::array();
        for (auto const& scroll : diff.scrolls) {
            nlohmann::ordered_json item;
            item["top"] = scroll.top;
            item["bottom"] = scroll.bottom;
            item["delta"] = scroll.delta;
            scrolls.push_back(std::move(item));
        }
        out["scrolls"] = std::move(scrolls);
    }
    auto rows = nlohmann::ordered_json::array();
    for (auto const& row : diff.rows) {
        nlohmann::ordered_json item;
        item["row"] = row.row;
        item["cells"] = grid_row_json(row.cells);
        rows.push_back(std::move(item));
    }
    out["rows"] = std::move(rows);
    out["cursorRow"] = diff.modes.cursor_row;
    out["cursorCol"] = diff.modes.cursor_col;
    out["cursorVisible"] = diff.modes.cursor_visible;
    out["cursorKeysApp"] = diff.modes.cursor_keys_app;
    out["bracketedPaste"] = diff.modes.bracketed_paste;
    out["rowsTotal"] = diff.rows_total;
    out["colsTotal"] = diff.cols_total;
    grid_modes_json(out, diff.modes);
    if (diff.title) out["title"] = *diff.title;
    return out;
}

namespace {

void append_number(std::string& out, std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion
    // can't run out of room and its error code needs no look.
    std::array<char, 20> digits{};
    auto const written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), written.ptr);
}

void append_signed(std::string& out, std::int64_t value) {
    // One place more than the unsigned case for the minus sign; to_chars writes no terminator, so
    // no further byte is needed.
    std::array<char, 21> digits{};
    auto const written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), written.ptr);
}

// `"name":value` after a comma; `member` holds the leading comma and the quoted name.
void append_member(std::string& out, std::string_view member, std::uint64_t value) {
    out.append(member);
    append_number(out, value);
}

void append_flag(std::string& out, std::string_view member, bool value) {
    out.append(member);
    out.append(value ? "true" : "false");
}

}  // namespace

// Writes the event straight into one string, without building a JSON tree of every cell. Commas
// and brackets are placed by hand, so optional members carry their leading comma and must come
// after the first member.
std::string grid_diff_event_text(std::string_view buffer_id, GridDiff const& diff) {
    std::size_t cells = 0;
    for (auto const& row : diff.rows)
        cells += row.cells.size();
    std::string out;
    // An estimate that saves regrowing the string; a low one costs just time. A full 24 by 80 diff
    // reserves 256 + 24 * 24 + 1920 * 28 = 54592 bytes, and a plain cell such as
    // {"ch":65,"width":1} with its comma takes 20 of its 28.
    out.reserve(256 + diff.rows.size() * 24 + cells * 28);
    out.append("{\"bufferId\":");
    append_json_string(out, buffer_id);
    append_member(out, ",\"baseSeq\":", diff.base_seq);
    append_member(out, ",\"seq\":", diff.seq);
    if (!diff.scrolls.empty()) {
        out.append(",\"scrolls\":[");
        for (std::size_t i = 0; i < diff.scrolls.size(); ++i) {
            auto const& scroll = diff.scrolls[i];
            if (i != 0) out.push_back(',');
            append_member(out, "{\"top\":", scroll.top);
            append_member(out, ",\"bottom\":", scroll.bottom);
            out.append(",\"delta\":");
            append_signed(out, scroll.delta);
            out.push_back('}');
        }
        out.push_back(']');
    }
    out.append(",\"rows\":[");
    for (std::size_t r = 0; r < diff.rows.size(); ++r) {
        auto const& row = diff.rows[r];
        if (r != 0) out.push_back(',');
        append_member(out, "{\"row\":", row.row);
        out.append(",\"cells\":[");
        for (std::size_t c = 0; c < row.cells.size(); ++c) {
            auto const& cell = row.cells[c];
            if (c != 0) out.push_back(',');
            append_member(out, "{\"ch\":", cell.ch);
            append_member(out, ",\"width\":", cell.width);
            if (cell.fg != kDefaultColor) append_member(out, ",\"fg\":", cell.fg);
            if (cell.bg != kDefaultColor) append_member(out, ",\"bg\":", cell.bg);
            if (cell.attrs != 0) append_member(out, ",\"attrs\":", cell.attrs);
            if (cell.marks != 0) {
                out.append(",\"text\":");
                // Goes through the JSON escaper because the base character may be a quote or a
                // backslash.
                append_json_string(out, grid_cell_text(cell));
            }
            out.push_back('}');
        }
        out.append("]}");
    }
    out.push_back(']');
    auto const& modes = diff.modes;
    append_member(out, ",\"cursorRow\":", modes.cursor_row);
    append_member(out, ",\"cursorCol\":", modes.cursor_col);
    append_flag(out, ",\"cursorVisible\":", modes.cursor_visible);
    append_flag(out, ",\"cursorKeysApp\":", modes.cursor_keys_app);
    append_flag(out, ",\"bracketedPaste\":", modes.bracketed_paste);
    append_member(out, ",\"rowsTotal\":", diff.rows_total);
    append_member(out, ",\"colsTotal\":", diff.cols_total);
    if (modes.scrollback_len != 0) append_member(out, ",\"scrollbackLen\":", modes.scrollback_len);
    if (modes.scrollback_base != 0) append_member(out, ",\"scrollbackBase\":", modes.scrollback_base);
    if (modes.mouse_tracking != MouseTracking::Off) {
        append_member(out, ",\"mouseTracking\":", static_cast<std::uint64_t>(modes.mouse_tracking));
    }
    if (modes.mouse_sgr) out.append(",\"mouseSgr\":true");
    if (diff.title) {
        out.append(",\"title\":");
        append_json_string(out, *diff.title);
    }
    out.push_back('}');
    return out;
}

// Cells are one flat list, row after row, which the reader splits by `cols`. Unlike in a diff, the
// modes are left out at their defaults: a missing cursorVisible means true, a missing
// cursorKeysApp or bracketedPaste means false.
nlohmann::ordered_json grid_snapshot_json(GridSnapshot const& snapshot) {
    nlohmann::ordered_json out;
    out["rows"] = snapshot.rows;
    out["cols"] = snapshot.cols;
    auto cells = nlohmann::ordered_json::array();
    for (auto const& cell : snapshot.cells) {
        cells.push_back(grid_cell_json(cell));
    }
    out["cells"] = std::move(cells);
    out["cursorRow"] = snapshot.modes.cursor_row;
    out["cursorCol"] = snapshot.modes.cursor_col;
    out["unhandledActions"] = snapshot.unhandled_actions;
    if (!snapshot.modes.cursor_visible) out["cursorVisible"] = false;
    if (snapshot.modes.cursor_keys_app) out["cursorKeysApp"] = true;
    if (snapshot.modes.bracketed_paste) out["bracketedPaste"] = true;
    grid_modes_json(out, snapshot.modes);
    if (snapshot.title) out["title"] = *snapshot.title;
    return out;
}

// Keeps the top left corner and does not rewrap lines. Going from 3 rows of 4 to 2 rows of 6 keeps
// rows 0 and 1, fills columns 4 and 5 with default cells and drops row 2.
std::vector<GridRow> resize_cells(std::vector<GridRow> const& old, std::uint16_t rows, std::uint16_t cols) {
    std::vector<GridRow> out(rows, GridRow(cols));
    std::size_t const kept_rows = std::min<std::size_t>(old.size(), rows);
    for (std::size_t r = 0; r < kept_rows; ++r) {
        std::size_t const kept_cols = std::min<std::size_t>(old[r].size(), cols);
        std::copy_n(old[r].begin(), kept_cols, out[r].begin());
    }
    return out;
}

std::vector<std::string> rendered_grid_lines(GridSnapshot const& snapshot) {
    std::vector<std::string> lines;
    // With zero columns the loop below would not advance.
    if (snapshot.cols == 0) return lines;
    for (std::size_t start = 0; start < snapshot.cells.size(); start += snapshot.cols) {
        std::string line;
        std::size_t const end = std::min<std::size_t>(start + snapshot.cols, snapshot.cells.size());
        for (std::size_t i = start; i < end; ++i) {
            std::string const text = grid_cell_text(snapshot.cells[i]);
            // A blank cell becomes a space, and so does the second half of a wide character, since
            // its ch is 0 as well.
            line += text.empty() ? std::string(" ") : text;
        }
        // Trailing blanks go, but a blank row stays in the list as an empty string, so the index
        // of a line is still its screen row.
        lines.push_back(unicode::trim_end(line));
    }
    return lines;
}

// Both sizes must be at least 1: the last row and column are computed as size minus one
// throughout, and 0 would wrap to 65535. All rows start out dirty, so the first drain sends the
// whole screen.
TerminalGrid::TerminalGrid(std::uint16_t rows, std::uint16_t cols)
    : m_parser(vterm_new(rows, cols), &vterm_free),
      m_rows(rows),
      m_cols(cols),
      m_screen(rows, GridRow(cols)),
      m_dirty(rows, true),
      m_bottom(static_cast<std::uint16_t>(rows - 1)) {
    reset_tab_stops(0);
    // UTF-8 mode: bytes 0x80..0x9F are parts of characters, never C1 controls.
    vterm_set_utf8(m_parser.get(), 1);
    // The parser keeps this address and gives it back as `user` in each callback, so the grid has
    // to stay where it is for as long as it lives.
    vterm_parser_set_callbacks(m_parser.get(), &kGridParserCallbacks, this);
}

TerminalGrid::~TerminalGrid() = default;

// Raises the sequence number by at most one per call, and not at all when every byte was held back
// or just advanced an unfinished sequence.
void TerminalGrid::feed(std::string_view bytes) {
    m_acted = false;
    std::string joined;
    std::string_view data = bytes;
    if (!m_held_string.empty()) {
        // `data` becomes a view into `joined`, which therefore lives to the end of the call. The
        // held string is emptied first, so assigning to it below can't overwrite what `data`
        // points at.
        joined = std::exchange(m_held_string, {});
        joined.append(bytes);
        data = joined;
    }
    // The parser forgets the start of an OSC or DCS string cut between two writes, so an
    // unfinished one waits here for the rest (up to a bound, past which it goes in cut).
    std::size_t const open = grid_unterminated_string_start(data);
    std::string_view ready = data;
    // For example `abc ESC ]0;ti` passes on abc and keeps the rest; when `tle BEL` follows, the
    // parser sees the title sequence whole. If the limit is passed, all of the data goes in at
    // once.
    if (open != std::string_view::npos && data.size() - open <= kGridHeldStringLimit) {
        m_held_string.assign(data.substr(open));
        ready = data.substr(0, open);
    }
    if (!ready.empty()) write_to_parser(ready);
    if (m_acted) ++m_seq;
}

namespace {
// Where a control sequence stands, as the DEC parser sees it: a leader only first, then
// parameters, then intermediates, then the final byte. A byte out of that order makes the
// sequence malformed; it is then ignored through its final byte (kGridCsiIgnore).
enum GridCsiState : std::uint8_t {
    kGridCsiOutside,
    kGridCsiAfterEscape,
    kGridCsiEntry,
    kGridCsiParameters,
    kGridCsiIntermediates,
    kGridCsiIgnore,
};
// The parser writes past its parameter array when a sequence has more than 16 parameters;
// the ones after the 16th are left out, as other terminals ignore them.
constexpr std::uint8_t kGridCsiMaxSeparators = 15;

// Where the parser stands towards OSC and DCS strings.
enum GridStringState : std::uint8_t { kGridStringOutside, kGridStringAfterEscape, kGridString, kGridStringEscape };

// The string state after `byte` (not one of the bytes moved above in kGridStringEscape).
GridStringState grid_next_string_state(GridStringState state, unsigned char byte) {
    // CAN and SUB abort an escape or a string in any state.
    if (byte == 0x18 || byte == 0x1a) return kGridStringOutside;
    if (byte == 0x1b) return state == kGridString ? kGridStringEscape : kGridStringAfterEscape;
    if (byte == 0x00 || byte == 0x7f) return state;
    switch (state) {
        case kGridStringOutside:
            return state;
        case kGridString:
            return byte == 0x07 ? kGridStringOutside : state;
        case kGridStringEscape:
            if (byte == '\\') return kGridStringOutside;
            [[fallthrough]];
        case kGridStringAfterEscape:
            // As in the escape: controls and intermediates keep it, so do bytes from 0x80
            // (skipped); ']' and 'P' open a string, anything else ends it.
            if (byte == ']' || byte == 'P') return kGridString;
            // A '[' is not below 0x30 and so leaves the string states; the CSI states in
            // write_to_parser follow it from there.
            if (byte < 0x30 || byte >= 0x80) return kGridStringAfterEscape;
            return kGridStringOutside;
    }
    return state;
}
}  // namespace

// Follows each byte through two small state machines, one for strings and one for CSI sequences,
// to see what the parser must not get as it stands. Their state lives in members, so a sequence
// cut between two writes is judged as one.
void TerminalGrid::write_to_parser(std::string_view bytes) {
    // What goes to the parser is `bytes` itself until something must be left out, moved or
    // held; from then on it is built in m_parser_input.
    bool rewritten = false;
    m_parser_input.clear();
    // The first call copies the bytes before `upto`, later calls do nothing. It must run before
    // anything is appended, with the index of the first byte that is not passed on as it stands;
    // otherwise bytes are lost or doubled.
    auto const rewrite = [&](std::size_t upto) {
        if (rewritten) return;
        rewritten = true;
        m_parser_input.assign(bytes.substr(0, upto));
    };
    // An ESC inside a string waits for the byte after it (and may wait across writes); until
    // then it is not in m_parser_input, or it is the last byte of `bytes` that was kept.
    if (m_string_escape_held) rewrite(0);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char const c = bytes[i];
        auto const byte = static_cast<unsigned char>(c);
        if (m_string_state == kGridStringEscape) {
            // With LF as the byte, `ESC ] t ESC LF \` goes to the parser as `ESC ] t LF ESC \`.
            // The states are not advanced, so the ESC keeps waiting for the byte that decides it.
            if (grid_moves_before_string_escape(byte)) {
                rewrite(i - 1);  // without rewriting so far, the waiting ESC is at i - 1
                if (c != '\x07') m_parser_input.push_back(c);
                continue;
            }
            // Now the byte after it is known, the ESC goes in directly before it. Without a
            // rewrite it is already at its place in `bytes`.
            if (rewritten) m_parser_input.push_back('\x1b');
            m_string_escape_held = false;
        }
        m_string_state = grid_next_string_state(static_cast<GridStringState>(m_string_state), byte);
        bool keep = true;
        if (c == '\x1b') {
            // An ESC starts afresh from any CSI state, the ignored rest of a malformed sequence
            // included.
            m_csi_state = kGridCsiAfterEscape;
        } else if (c == '\x18' || c == '\x1a') {
            m_csi_state = kGridCsiOutside;
        } else if (m_csi_state == kGridCsiAfterEscape) {
            if (c == '[') {
                m_csi_state = kGridCsiEntry;
                // The separator count and the dropping flag belong to one sequence; left over from
                // the last one they would cut this one's parameters.
                m_csi_separators = 0;
                m_csi_dropping = false;
            } else if (byte >= 0x30 && byte < 0x7f) {
                // The ']' and 'P' that open strings end up in this state too, so the contents of a
                // string are not filtered as if they were CSI parameters.
                m_csi_state = kGridCsiOutside;  // controls, intermediates and the rest keep the escape
            }
        } else if (m_csi_state != kGridCsiOutside && byte >= 0x20 && byte < 0x7f) {
            // Controls inside a sequence run without ending it; DEL is skipped.
            if (m_csi_state == kGridCsiIgnore) {
                keep = false;
                // The final byte is left out as well, since `keep` is already false; the byte
                // after it is ordinary again.
                if (byte >= 0x40) m_csi_state = kGridCsiOutside;
            } else if (byte >= 0x40) {
                m_csi_state = kGridCsiOutside;
            } else if (byte < 0x30) {
                // From now on just further intermediates or the final byte are in order; a digit
                // or separator makes the sequence malformed.
                m_csi_state = kGridCsiIntermediates;
            } else if (m_csi_state == kGridCsiIntermediates || (byte >= 0x3c && m_csi_state != kGridCsiEntry)) {
                // The parser would end the sequence here and print the rest, its final byte
                // included; a CAN ends it quietly instead and the rest is left out.
                rewrite(i);
                // In `CSI 1 ? 5 h` the '?' comes after a parameter: the parser gets `ESC [ 1 CAN`,
                // and `?5h` is left out instead of showing up on the screen.
                m_parser_input.push_back('\x18');
                m_csi_state = kGridCsiIgnore;
                // Such a sequence does not reach csi(), so it is counted and marked as an action
                // at this point.
                m_acted = true;
                count_unhandled();
                keep = false;
            } else {
                // A leader in first place also lands in the parameter state, so a second leader
                // behind it counts as malformed.
                m_csi_state = kGridCsiParameters;
                if (c == ';' || c == ':') {
                    // Fifteen separators make sixteen parameters. The sixteenth separator and all
                    // digits and separators after it are dropped, but the final byte is kept: an
                    // SGR with 20 parameters runs with its first 16.
                    if (m_csi_separators >= kGridCsiMaxSeparators) {
                        m_csi_dropping = true;
                    } else {
                        ++m_csi_separators;
                    }
                    keep = !m_csi_dropping;
                } else if (c >= '0' && c <= '9') {
                    keep = !m_csi_dropping;
                }
            }
        }
        if (m_string_state == kGridStringEscape) {
            // The ESC has passed both state machines but is not written yet. The flag is a member
            // because the deciding byte may come with the next write.
            m_string_escape_held = true;  // goes in with the byte after it
            continue;
        }
        if (!keep) {
            rewrite(i);
        } else if (rewritten) {
            m_parser_input.push_back(c);
        }
    }
    std::string_view out = rewritten ? std::string_view(m_parser_input) : bytes;
    // Without a rewrite a waiting ESC can only be the last byte: any byte after it would have
    // either settled it or forced a rewrite. It is cut off here and put in front of the next
    // write.
    if (!rewritten && m_string_escape_held) out.remove_suffix(1);
    if (!out.empty()) vterm_input_write(m_parser.get(), out.data(), out.size());
}

// Hands over the answers collected by csi() and empties the buffer, so each answer is given out
// once.
std::string TerminalGrid::take_replies() { return std::exchange(m_replies, {}); }

void TerminalGrid::count_unhandled() {
    // Stops at the maximum; wrapping to 0 would look as if everything had been handled.
    if (m_unhandled != std::numeric_limits<std::uint32_t>::max()) ++m_unhandled;
}

// An incomplete character interrupted by a control or sequence reads as one replacement.
void TerminalGrid::flush_partial_utf8() {
    // Nothing is printed unless a character was cut, so the callbacks can call this without
    // checking.
    if (m_utf8_left == 0) return;
    m_utf8_left = 0;
    print(kGridReplacementCharacter);
}

// Decodes UTF-8 one byte at a time and prints each finished character. The decoder's state is kept
// between calls, so a character split over two writes comes out whole.
void TerminalGrid::text(std::string_view bytes) {
    for (char const raw : bytes) {
        auto const byte = static_cast<unsigned char>(raw);
        if (m_utf8_left > 0) {
            if ((byte & 0xC0) == 0x80) {
                // Each continuation byte adds six bits. E2 94 80 starts with 2, becomes 0x94 and
                // then 0x2500.
                m_utf8_code = (m_utf8_code << 6) | (byte & 0x3F);
                if (--m_utf8_left == 0) {
                    // Refuses forms longer than needed (C0 80 decodes to 0, below the minimum of
                    // 0x80), surrogates and values past U+10FFFF. The whole sequence then gives
                    // one replacement character.
                    bool const valid = m_utf8_code >= m_utf8_min && m_utf8_code <= 0x10FFFF &&
                                       (m_utf8_code < 0xD800 || m_utf8_code > 0xDFFF);
                    print(valid ? m_utf8_code : kGridReplacementCharacter);
                }
                continue;
            }
            // The character was cut short by this byte: it becomes one replacement, and the byte
            // is then read afresh. E2 41 prints a replacement and an A.
            m_utf8_left = 0;
            print(kGridReplacementCharacter);
        }
        if (byte < 0x80) {
            print(byte);
        } else if ((byte & 0xE0) == 0xC0) {
            // The lead byte sets the bits so far, the number of bytes to come and the smallest
            // value that needs this length.
            m_utf8_code = byte & 0x1F;
            m_utf8_left = 1;
            m_utf8_min = 0x80;
        } else if ((byte & 0xF0) == 0xE0) {
            m_utf8_code = byte & 0x0F;
            m_utf8_left = 2;
            m_utf8_min = 0x800;
        } else if ((byte & 0xF8) == 0xF0) {
            m_utf8_code = byte & 0x07;
            m_utf8_left = 3;
            m_utf8_min = 0x10000;
        } else {
            // A continuation byte with no character open, or a byte that can't start one (F8 to
            // FF); each gives its own replacement.
            print(kGridReplacementCharacter);
        }
    }
}

// A blank cell that keeps the pen's background and inverse flag, so erased areas show the current
// background; the foreground and the other attributes go back to their defaults.
GridCell TerminalGrid::erase_cell() const {
    return GridCell{.ch = 0,
                    .fg = kDefaultColor,
                    .bg = m_bg,
                    .width = 1,
                    .attrs = static_cast<std::uint8_t>(m_attrs & cell_attr::kInverse)};
}

GridRow TerminalGrid::erase_row() const { return GridRow(m_cols, erase_cell()); }

void TerminalGrid::print(std::uint32_t ch) {
    bool const line_drawing = m_shift_out ? m_g1_line_drawing : m_g0_line_drawing;
    // Example: with line drawing on, q (0x71) is entry 17 of the table and becomes U+2500, a
    // horizontal line.
    if (line_drawing && ch >= 0x60 && ch <= 0x7E) ch = kGridLineDrawing[ch - 0x60];

    int const width = grid_char_width(ch);
    // A mark neither moves the cursor nor triggers a pending wrap; it belongs to the character
    // already printed.
    if (width == 0) return add_mark(ch);
    // The cursor may stand at m_cols, one past the last column, which is the pending wrap. With 80
    // columns a narrow character at 80 wraps (80 + 1 > 80), and so does a wide one at 79.
    if (m_cursor_col + width > m_cols) {
        if (m_autowrap) {
            // The line feed comes first because it pulls a pending column back to the last one;
            // the column is set to 0 after that. On the region's bottom row this scrolls.
            line_feed();
            m_cursor_col = 0;
        } else {
            // Without autowrap the last column is written over; a wide character cannot fit there.
            m_cursor_col = static_cast<std::uint16_t>(m_cols - 1);
            if (width == 2) return;
        }
    }
    if (m_cursor_row >= m_rows) return;
    auto& row = m_screen[m_cursor_row];
    std::size_t const col = m_cursor_col;
    if (m_insert && col < row.size()) {
        // The rest of the row moves right by the character's width, and what passes the end is
        // lost. The limit keeps the shift within the cells that are left.
        std::size_t const shift = std::min<std::size_t>(static_cast<std::size_t>(width), row.size() - col);
        std::move_backward(row.begin() + static_cast<std::ptrdiff_t>(col),
                           row.end() - static_cast<std::ptrdiff_t>(shift), row.end());
    }
    if (col < row.size()) {
        // Writing on the second half of a wide character would leave its first half alone, so that
        // one is blanked.
        if (col > 0 && row[col - 1].width == 2) row[col - 1] = erase_cell();
        // The reverse case: the first half is written over, so its second half is blanked.
        if (row[col].width == 2 && col + 1 < row.size()) row[col + 1] = erase_cell();
        if (width == 2 && col + 1 < row.size() && row[col + 1].width == 2 && col + 2 < row.size()) {
            // The new wide character's second column covers the first half of another one, whose
            // second half would be left over.
            row[col + 2] = erase_cell();
        }
        row[col] =
            GridCell{.ch = ch, .fg = m_fg, .bg = m_bg, .width = static_cast<std::uint8_t>(width), .attrs = m_attrs};
        if (width == 2 && col + 1 < row.size()) {
            // The second half has ch 0 and width 0. add_mark relies on that width to find the
            // base, and erased cells differ from it by having width 1.
            row[col + 1] = GridCell{.ch = 0, .fg = m_fg, .bg = m_bg, .width = 0, .attrs = m_attrs};
        }
        m_dirty[m_cursor_row] = true;
    }
    // After the last column this leaves the cursor at m_cols: the wrap waits for the next
    // character, so a full line does not scroll by itself.
    m_cursor_col = grid_saturating_add(m_cursor_col, static_cast<std::uint16_t>(width));
    // Holds the character after line-drawing translation. Repeating it through print() does not
    // translate it again, since no entry of the table lies between 0x60 and 0x7E.
    m_last_printed = ch;
    m_last_printed_marks = 0;
}

// A mark of width 0 joins the character before the cursor (the base of a wide one).
void TerminalGrid::add_mark(std::uint32_t mark) {
    std::uint16_t const col = std::min(m_cursor_col, m_cols);
    // At column 0 there is no character before the cursor to join; the mark is counted and
    // dropped.
    if (m_cursor_row >= m_rows || col == 0) return count_unhandled();
    auto& row = m_screen[m_cursor_row];
    std::size_t at = col - 1;
    // A width of 0 is the second half of a wide character; its marks are kept on the first half,
    // one cell to the left.
    if (row[at].width == 0 && at > 0) --at;
    if (row[at].ch == 0) return count_unhandled();
    // Sequences in the shared table are not changed, since other cells may use the same id. The
    // longer sequence gets an id of its own and the cell is switched to it.
    std::u32string marks = grid_marks(row[at].marks);
    marks.push_back(static_cast<char32_t>(mark));
    std::uint16_t const id = grid_marks_id(marks);
    if (id == 0) return count_unhandled();
    row[at].marks = id;
    m_dirty[m_cursor_row] = true;
    // Applies while no control or sequence has come since the character. An e with an accent
    // followed by `CSI 2 b` then repeats the accent too, while a mark added after a cursor move
    // changes just the cell.
    if (m_last_printed != 0) m_last_printed_marks = id;
}

void TerminalGrid::control(unsigned char code) {
    switch (code) {
        case 0x07:
            return;
        case 0x08:
            // From the pending wrap of an 80-column row, a backspace goes first to column 79 and
            // then to 78.
            clamp_pending_wrap();
            if (m_cursor_col > 0) --m_cursor_col;
            return;
        case 0x09:
            return tab_forward(1);
        case 0x0A:
        // Vertical tab and form feed act like a line feed; the column is kept, as returning to
        // column 0 is the carriage return's work.
        case 0x0B:
        case 0x0C:
            line_feed();
            return;
        case 0x0D:
            m_cursor_col = 0;
            return;
        case 0x0E:
            m_shift_out = true;
            return;
        case 0x0F:
            m_shift_out = false;
            return;
        // The parser hands ESC D, E, H and M on as the C1 controls they stand for.
        case 0x84:
            clamp_pending_wrap();
            return line_feed();
        case 0x85:
            m_cursor_col = 0;
            return line_feed();
        case 0x88:
            // In the pending-wrap column there is no entry to set, as the stops cover just the
            // real columns.
            if (m_cursor_col < m_cols) m_tab_stops[m_cursor_col] = true;
            return;
        case 0x8D:
            return reverse_index();
        default:
            count_unhandled();
    }
}

void TerminalGrid::escape(std::string_view bytes) {
    if (bytes == "7") return save_cursor();
    if (bytes == "8") return restore_cursor();
    // The keypad modes are accepted without effect and are not counted as unhandled.
    if (bytes == "=" || bytes == ">") return;
    if (bytes == "c") return reset();
    if (bytes == "#8") return screen_alignment();
    if (bytes == "(0") {
        // '0' selects line drawing and 'B' plain ASCII, for G0 after '(' and for G1 after ')'.
        // Which of the two print() uses depends on shift out and shift in.
        m_g0_line_drawing = true;
    } else if (bytes == "(B") {
        m_g0_line_drawing = false;
    } else if (bytes == ")0") {
        m_g1_line_drawing = true;
    } else if (bytes == ")B") {
        m_g1_line_drawing = false;
    } else if (bytes != "(A" && bytes != ")A") {
        count_unhandled();
    }
}

void TerminalGrid::push_scrollback(GridRow row) {
    // Rows leave at the front, and the base counts how many have left, so base plus index stays
    // the number of the same row. With base 5 a row at index 2 is row 7; after one more drop it is
    // at index 1 with base 6, still row 7.
    if (m_scrollback.size() >= kScrollbackLimit) {
        m_scrollback.pop_front();
        ++m_scrollback_base;
    }
    m_scrollback.push_back(std::move(row));
}

// Notes a scroll for the next diff; a positive delta moves rows up. Scrolls of one region in one
// direction are merged, so three line feeds at the bottom of a 24-row screen give one entry {0,
// 23, 3}. Opposite directions are kept apart, as rows lost by the first do not come back with the
// second.
void TerminalGrid::record_scroll(std::uint16_t top, std::uint16_t bottom, int delta) {
    constexpr int kMax = std::numeric_limits<std::int16_t>::max();
    constexpr int kMin = std::numeric_limits<std::int16_t>::min();
    if (!m_scrolls.empty()) {
        auto& last = m_scrolls.back();
        if (last.top == top && last.bottom == bottom && (last.delta > 0) == (delta > 0)) {
            // The sum is taken as an int and held within 16 bits, so a long run of scrolls can't
            // flip its sign.
            last.delta = static_cast<std::int16_t>(std::clamp(last.delta + delta, kMin, kMax));
            return;
        }
    }
    m_scrolls.push_back(GridScroll{.top = top, .bottom = bottom, .delta = static_cast<std::int16_t>(delta)});
}

// Moves the rows top to bottom, both included, up for positive n and down for negative. With 2 to
// 5 and n = 1, rows 3 to 5 move to 2 to 4 and row 5 is blank. Rows pushed out are lost: line_feed
// is what fills the scrollback.
void TerminalGrid::scroll_rows(std::uint16_t top, std::uint16_t bottom, int n) {
    if (bottom < top || bottom >= m_rows || n == 0) return;
    int const height = bottom - top + 1;
    int const moved = std::min(std::abs(n), height);
    auto const first = m_screen.begin() + top;
    auto const last = m_screen.begin() + bottom + 1;
    auto const dirty_first = m_dirty.begin() + top;
    auto const dirty_last = m_dirty.begin() + bottom + 1;
    if (n > 0) {
        std::rotate(first, first + moved, last);
        // The dirty flags travel with their rows. A receiver moves its old rows by the recorded
        // scroll, so a row changed before the scroll must still be sent from its new place.
        std::rotate(dirty_first, dirty_first + moved, dirty_last);
        // The rotation brings the rows that left to the other end, where they are overwritten with
        // blanks.
        std::fill(last - moved, last, erase_row());
        std::fill(dirty_last - moved, dirty_last, true);
    } else {
        std::rotate(first, last - moved, last);
        std::rotate(dirty_first, dirty_last - moved, dirty_last);
        std::fill(first, first + moved, erase_row());
        std::fill(dirty_first, dirty_first + moved, true);
    }
    // A region scrolled out whole is only new rows: they travel, no scroll needed.
    if (moved < height) record_scroll(top, bottom, n > 0 ? moved : -moved);
}

void TerminalGrid::clamp_pending_wrap() {
    // Turns the pending-wrap position into the last real column, so that arithmetic and cell
    // access start from a column that exists.
    if (m_cursor_col >= m_cols) m_cursor_col = static_cast<std::uint16_t>(m_cols - 1);
}

void TerminalGrid::line_feed() {
    // A line feed ends a pending wrap: the next character goes into the last column.
    clamp_pending_wrap();
    if (m_cursor_row != m_bottom) {
        // Away from the region's bottom the cursor just moves down. Below the region it stops at
        // the last screen row without scrolling.
        if (m_cursor_row + 1 < m_rows) ++m_cursor_row;
        return;
    }
    if (m_bottom < m_top || m_bottom >= m_rows) return;
    auto const top = static_cast<std::ptrdiff_t>(m_top);
    auto const bottom = static_cast<std::ptrdiff_t>(m_bottom);
    // Taken out before the erase, as it may still go into the scrollback.
    GridRow leaving = std::move(m_screen[m_top]);
    m_screen.erase(m_screen.begin() + top);
    // After the erase the rows below the top have moved up by one, so inserting at the old bottom
    // index puts the blank row last in the region and returns the rows below the region to their
    // places.
    m_screen.insert(m_screen.begin() + bottom, erase_row());
    m_dirty.erase(m_dirty.begin() + top);
    m_dirty.insert(m_dirty.begin() + bottom, true);
    // A row is kept just when it leaves the main screen with the region covering all of it. The
    // alternate screen and partial regions, such as one under a fixed header, leave the history
    // alone.
    if (m_top == 0 && !m_alt && m_bottom == m_rows - 1) push_scrollback(std::move(leaving));
    record_scroll(m_top, m_bottom, 1);
}

void TerminalGrid::reverse_index() {
    clamp_pending_wrap();
    // At the region's top the rows move down by one and a blank one comes in; elsewhere the cursor
    // goes up and stops at row 0.
    if (m_cursor_row == m_top) return scroll_rows(m_top, m_bottom, -1);
    if (m_cursor_row > 0) --m_cursor_row;
}

// Blanks the cells from `from` up to but not including `to`. An empty range, as when erasing to
// the end of the line from a pending wrap, changes no cell but still marks the row dirty.
void TerminalGrid::erase_cells(std::uint16_t row, std::uint16_t from, std::uint16_t to) {
    if (row >= m_rows) return;
    to = std::min(to, m_cols);
    auto& cells = m_screen[row];
    if (from < to) {
        // No half of a wide character is left behind.
        if (from > 0 && cells[from - 1].width == 2) cells[from - 1] = erase_cell();
        if (to < m_cols && cells[to - 1].width == 2) cells[to] = erase_cell();
        std::fill(cells.begin() + from, cells.begin() + to, erase_cell());
    }
    m_dirty[row] = true;
}

void TerminalGrid::insert_cells(std::uint16_t n) {
    clamp_pending_wrap();
    if (m_cursor_row >= m_rows) return;
    auto& cells = m_screen[m_cursor_row];
    std::size_t const at = m_cursor_col;
    // Limited to the cells from the cursor to the end, so a large count blanks the rest of the row
    // and no iterator passes its end.
    std::size_t const count = std::min<std::size_t>(n, cells.size() - at);
    // The cursor stands on the second half of a wide character, and the shift would part the two.
    if (at > 0 && cells[at - 1].width == 2) cells[at - 1] = erase_cell();
    std::move_backward(cells.begin() + static_cast<std::ptrdiff_t>(at),
                       cells.end() - static_cast<std::ptrdiff_t>(count), cells.end());
    std::fill_n(cells.begin() + static_cast<std::ptrdiff_t>(at), count, erase_cell());
    // A wide character whose first half was pushed into the last column has lost its second half
    // over the edge.
    if (cells.back().width == 2) cells.back() = erase_cell();
    m_dirty[m_cursor_row] = true;
}

void TerminalGrid::delete_cells(std::uint16_t n) {
    clamp_pending_wrap();
    if (m_cursor_row >= m_rows) return;
    auto& cells = m_screen[m_cursor_row];
    std::size_t const at = m_cursor_col;
    std::size_t const count = std::min<std::size_t>(n, cells.size() - at);
    // The cells after the deleted ones close the gap, and the places freed at the end of the row
    // are blanked with the current background.
    std::move(cells.begin() + static_cast<std::ptrdiff_t>(at + count), cells.end(),
              cells.begin() + static_cast<std::ptrdiff_t>(at));
    std::fill(cells.end() - static_cast<std::ptrdiff_t>(count), cells.end(), erase_cell());
    if (at > 0 && cells[at - 1].width == 2) cells[at - 1] = erase_cell();
    // A second half that moved to the cursor has lost its first half among the deleted cells.
    if (cells[at].width == 0) cells[at] = erase_cell();
    m_dirty[m_cursor_row] = true;
}

// IL (insert) and DL: the rows from the cursor's to the region's bottom move, the cursor goes to
// column 0. Outside the region nothing happens.
void TerminalGrid::insert_lines(std::uint16_t n, bool insert) {
    clamp_pending_wrap();
    if (m_cursor_row < m_top || m_cursor_row > m_bottom) return;
    // With the region 0 to 23 and the cursor on row 5, inserting 2 moves rows 5 to 21 down to 7 to
    // 23, blanks 5 and 6 and loses the old 22 and 23.
    scroll_rows(m_cursor_row, m_bottom, insert ? -int{n} : int{n});
    m_cursor_col = 0;
}

// Sets a stop at every eighth column from `from` on and leaves the ones before it alone. Widening
// from 80 to 100 columns adds 80, 88 and 96 and keeps the stops the program set itself.
void TerminalGrid::reset_tab_stops(std::uint16_t from) {
    m_tab_stops.resize(m_cols, false);
    for (std::uint16_t col = from; col < m_cols; ++col) {
        m_tab_stops[col] = col % 8 == 0;
    }
}

// From the pending-wrap column tabs do nothing.
void TerminalGrid::tab_forward(std::uint16_t n) {
    if (m_cursor_col >= m_cols) return;
    // Each step goes to the next stop, or to the last column when there is none: from column 3
    // with the usual stops to 8. A tab does not wrap, so the loop ends at the last column however
    // large n is.
    for (std::uint16_t i = 0; i < n && m_cursor_col < m_cols - 1; ++i) {
        std::uint16_t col = m_cursor_col + 1;
        while (col < m_cols - 1 && !m_tab_stops[col])
            ++col;
        m_cursor_col = col;
    }
}

void TerminalGrid::tab_backward(std::uint16_t n) {
    if (m_cursor_col >= m_cols) return;
    for (std::uint16_t i = 0; i < n && m_cursor_col > 0; ++i) {
        // The search starts left of the cursor, so a cursor already on a stop goes to the one
        // before it: from 8 to 0, from 10 to 8.
        std::uint16_t col = m_cursor_col - 1;
        while (col > 0 && !m_tab_stops[col])
            --col;
        m_cursor_col = col;
    }
}

// `n` is one-based and must be at least 1, as grid_count guarantees. In origin mode it counts from
// the region's top: with rows 5 to 10 as region, 3 gives row 7 and 99 gives row 10.
void TerminalGrid::move_to_row(std::uint16_t n) {
    auto const last_row = static_cast<std::uint16_t>(m_rows - 1);
    if (m_origin) {
        m_cursor_row = std::min(grid_saturating_add(m_top, static_cast<std::uint16_t>(n - 1)), m_bottom);
    } else {
        m_cursor_row = std::min(static_cast<std::uint16_t>(n - 1), last_row);
    }
}

// RIS: a fresh screen, pen, cursor and modes. The scrollback and the title stay, as the
// scrollback only ever loses rows at its limit.
void TerminalGrid::reset() {
    m_alt.reset();
    m_screen.assign(m_rows, GridRow(m_cols));
    m_fg = kDefaultColor;
    m_bg = kDefaultColor;
    m_attrs = 0;
    m_cursor_row = 0;
    m_cursor_col = 0;
    m_top = 0;
    m_bottom = static_cast<std::uint16_t>(m_rows - 1);
    m_saved.reset();
    m_cursor_visible = true;
    m_cursor_keys_app = false;
    m_bracketed_paste = false;
    m_insert = false;
    m_autowrap = true;
    m_origin = false;
    m_g0_line_drawing = false;
    m_g1_line_drawing = false;
    m_shift_out = false;
    m_mouse_1000 = false;
    m_mouse_1002 = false;
    m_mouse_1003 = false;
    m_mouse_sgr = false;
    reset_tab_stops(0);
    // Scrolls recorded earlier describe rows that no longer exist; as every row is sent anew,
    // nothing is lost by dropping them.
    m_scrolls.clear();
    mark_all_dirty();
}

// DECALN as xterm has it: the margins go, the cursor goes home and every cell becomes an E in
// the default rendition.
void TerminalGrid::screen_alignment() {
    m_top = 0;
    m_bottom = static_cast<std::uint16_t>(m_rows - 1);
    m_cursor_row = 0;
    m_cursor_col = 0;
    for (auto& row : m_screen)
        std::fill(row.begin(), row.end(), GridCell{.ch = 'E'});
    m_scrolls.clear();
    mark_all_dirty();
}

void TerminalGrid::erase_line(long mode) {
    // The end of "up to and including the cursor", as a limit not included. With 80 columns and a
    // pending wrap at 80 it is min(80, 79) + 1 = 80, not 81.
    auto const through_cursor = static_cast<std::uint16_t>(std::min<std::uint32_t>(m_cursor_col, m_cols - 1u) + 1);
    switch (mode) {
        case 0:
            erase_cells(m_cursor_row, m_cursor_col, m_cols);
            return;
        case 1:
            erase_cells(m_cursor_row, 0, through_cursor);
            return;
        case 2:
            erase_cells(m_cursor_row, 0, m_cols);
            return;
        default:
            count_unhandled();
    }
}

void TerminalGrid::erase_display(long mode) {
    auto const through_cursor = static_cast<std::uint16_t>(std::min<std::uint32_t>(m_cursor_col, m_cols - 1u) + 1);
    switch (mode) {
        case 0:
            erase_cells(m_cursor_row, m_cursor_col, m_cols);
            for (std::uint16_t row = m_cursor_row + 1; row < m_rows; ++row) {
                erase_cells(row, 0, m_cols);
            }
            return;
        case 1:
            for (std::uint16_t row = 0; row < m_cursor_row && row < m_rows; ++row) {
                erase_cells(row, 0, m_cols);
            }
            erase_cells(m_cursor_row, 0, through_cursor);
            return;
        case 2:
            for (std::uint16_t row = 0; row < m_rows; ++row) {
                erase_cells(row, 0, m_cols);
            }
            // Every row is dirty now and will be sent, so earlier scrolls would only be wasted
            // work for the receiver. The cursor stays where it is.
            m_scrolls.clear();
            return;
        case 3:
            // Clears the scrollback alone in xterm; here the scrollback keeps its rows (they
            // leave only at its limit), so the screen is left as it is.
            return;
        default:
            count_unhandled();
    }
}

void TerminalGrid::sgr(long const* args, int count) {
    for (int i = 0; i < count; ++i) {
        // An empty parameter counts as 0, the reset: `CSI 1;m` sets bold and clears it again.
        long const arg = CSI_ARG_IS_MISSING(args[i]) ? 0 : CSI_ARG(args[i]);
        bool const colon_form = CSI_ARG_HAS_MORE(args[i]) != 0;
        // The sub-parameters of a colon form, or the following plain parameters.
        int group_end = i + 1;
        // The parser flags a parameter that is followed by a colon, so the group runs on for as
        // long as the one before carries the flag.
        if (colon_form) {
            while (group_end < count && CSI_ARG_HAS_MORE(args[group_end - 1])) {
                ++group_end;
            }
        }
        auto sub = [&](int k) -> long {
            int const at = i + k;
            // A parameter that was not sent reads as 0, so a colour cut short never reads past the
            // array.
            if (at >= count || CSI_ARG_IS_MISSING(args[at])) return 0;
            return CSI_ARG(args[at]);
        };
        if (arg == 38 || arg == 48) {
            std::optional<std::uint32_t> colour;
            long const kind = sub(1);
            int consumed = 0;
            if (kind == 5) {
                // `38;5;208` gives palette entry 208; the flag kPaletteColor tells such a value
                // from a direct colour.
                colour = kPaletteColor | static_cast<std::uint32_t>(std::clamp<long>(sub(2), 0, 255));
                consumed = 2;
            } else if (kind == 2) {
                // The colon form may carry a colour-space id before the three components.
                int const first = (colon_form && group_end - i >= 6) ? 3 : 2;
                auto component = [&](int k) { return static_cast<std::uint32_t>(std::clamp<long>(sub(k), 0, 255)); };
                // `38:2:255:128:0` has five parts and starts at the second after 38;
                // `38:2::255:128:0` has six, so the empty colour space is skipped. Both give
                // 0xFF8000.
                colour = (component(first) << 16) | (component(first + 1) << 8) | component(first + 2);
                consumed = first + 2;
            }
            if (colour) (arg == 38 ? m_fg : m_bg) = *colour;
            // Steps over the colour's own parameters. Otherwise the components would be read as
            // attributes, and a 1 among them would turn on bold.
            i = colon_form ? group_end - 1 : std::min(count - 1, i + consumed);
            continue;
        }
        // For other codes just the first number counts: `4:3` underlines, and its 3 is not read as
        // italic.
        if (colon_form) i = group_end - 1;
        switch (arg) {
            case 0:
                m_fg = kDefaultColor;
                m_bg = kDefaultColor;
                m_attrs = 0;
                break;
            case 1:
                m_attrs |= cell_attr::kBold;
                break;
            case 2:
                m_attrs |= cell_attr::kDim;
                break;
            case 22:
                // Code 22 ends bold and dim together.
                m_attrs &= static_cast<std::uint8_t>(~(cell_attr::kBold | cell_attr::kDim));
                break;
            case 3:
                m_attrs |= cell_attr::kItalic;
                break;
            case 23:
                m_attrs &= static_cast<std::uint8_t>(~cell_attr::kItalic);
                break;
            case 4:
            case 21:
                m_attrs |= cell_attr::kUnderline;
                break;
            case 24:
                m_attrs &= static_cast<std::uint8_t>(~cell_attr::kUnderline);
                break;
            case 7:
                m_attrs |= cell_attr::kInverse;
                break;
            case 27:
                m_attrs &= static_cast<std::uint8_t>(~cell_attr::kInverse);
                break;
            case 9:
                m_attrs |= cell_attr::kStrikethrough;
                break;
            case 29:
                m_attrs &= static_cast<std::uint8_t>(~cell_attr::kStrikethrough);
                break;
            case 39:
                m_fg = kDefaultColor;
                break;
            case 49:
                m_bg = kDefaultColor;
                break;
            default:
                // The bright ranges follow the first eight entries: 31 is palette entry 1, 91 is 9
                // and 107 is 15. Codes that match nothing are ignored and not counted.
                if (arg >= 30 && arg <= 37) m_fg = kPaletteColor | static_cast<std::uint32_t>(arg - 30);
                if (arg >= 90 && arg <= 97) m_fg = kPaletteColor | static_cast<std::uint32_t>(arg - 90 + 8);
                if (arg >= 40 && arg <= 47) m_bg = kPaletteColor | static_cast<std::uint32_t>(arg - 40);
                if (arg >= 100 && arg <= 107) m_bg = kPaletteColor | static_cast<std::uint32_t>(arg - 100 + 8);
                break;
        }
    }
}

void TerminalGrid::set_private_mode(long mode, bool on) {
    switch (mode) {
        case 1:
            m_cursor_keys_app = on;
            return;
        case 6:
            m_origin = on;
            // Changing origin mode, on or off, also sends the cursor home, which with the mode on
            // is the region's top row.
            m_cursor_row = on ? m_top : 0;
            m_cursor_col = 0;
            return;
        case 7:
            m_autowrap = on;
            return;
        case 25:
            m_cursor_visible = on;
            return;
        case 47:
        case 1047:
        case 1049:
            // The three alternate-screen modes are treated alike: each swaps the screen and
            // restores cursor and pen on the way back.
            return on ? enter_alt_screen() : leave_alt_screen();
        case 1000:
            // Each mouse mode has its own flag, so turning off 1003 while 1000 is still on falls
            // back to press reports; modes() picks the widest one.
            m_mouse_1000 = on;
            return;
        case 1002:
            m_mouse_1002 = on;
            return;
        case 1003:
            m_mouse_1003 = on;
            return;
        case 1006:
            m_mouse_sgr = on;
            return;
        case 2004:
            m_bracketed_paste = on;
            return;
        default:
            if (grid_named_private_mode(mode)) count_unhandled();
    }
}

void TerminalGrid::mark_all_dirty() { std::fill(m_dirty.begin(), m_dirty.end(), true); }

void TerminalGrid::enter_alt_screen() {
    // A second request must not replace the saved main screen with the alternate one.
    if (m_alt) return;
    // While m_alt holds a value the alternate screen is shown; the value is the main screen with
    // its pen, cursor and region. Its rows are moved out, so m_screen has to be filled again right
    // after.
    m_alt = AltState{.rows = std::move(m_screen),
                     .fg = m_fg,
                     .bg = m_bg,
                     .attrs = m_attrs,
                     .cursor_row = m_cursor_row,
                     .cursor_col = m_cursor_col,
                     .top = m_top,
                     .bottom = m_bottom,
                     .cursor_visible = m_cursor_visible};
    // The cursor stays where it was, as in xterm.
    m_screen.assign(m_rows, erase_row());
    m_top = 0;
    m_bottom = static_cast<std::uint16_t>(m_rows - 1);
    m_scrolls.clear();
    mark_all_dirty();
}

void TerminalGrid::leave_alt_screen() {
    if (!m_alt) return;
    // Moved into a local first, because the reset destroys what m_alt holds and is also what marks
    // the main screen as shown.
    AltState saved = std::move(*m_alt);
    m_alt.reset();
    m_screen = std::move(saved.rows);
    m_fg = saved.fg;
    m_bg = saved.bg;
    m_attrs = saved.attrs;
    // resize() may have run in the meantime, so positions are limited to the present size before
    // they are used.
    auto const last_row = static_cast<std::uint16_t>(m_rows - 1);
    m_cursor_row = std::min(saved.cursor_row, last_row);
    m_cursor_col = std::min(saved.cursor_col, static_cast<std::uint16_t>(m_cols - 1));
    m_top = std::min(saved.top, last_row);
    m_bottom = std::min(saved.bottom, last_row);
    m_cursor_visible = saved.cursor_visible;
    m_scrolls.clear();
    mark_all_dirty();
}

void TerminalGrid::save_cursor() {
    // There is one slot, shared by ESC 7 and `CSI s` and by both screens; saving again replaces
    // it.
    m_saved = SavedCursor{.row = m_cursor_row,
                          .col = m_cursor_col,
                          .fg = m_fg,
                          .bg = m_bg,
                          .attrs = m_attrs,
                          .g0_line_drawing = m_g0_line_drawing,
                          .g1_line_drawing = m_g1_line_drawing,
                          .shift_out = m_shift_out};
}

void TerminalGrid::restore_cursor() {
    // Without an earlier save nothing changes. The slot is kept after a restore, so the same
    // position can be restored again.
    if (!m_saved) return;
    m_cursor_row = std::min(m_saved->row, static_cast<std::uint16_t>(m_rows - 1));
    // A cursor saved in the pending-wrap column comes back on the last real column.
    m_cursor_col = std::min(m_saved->col, static_cast<std::uint16_t>(m_cols - 1));
    m_fg = m_saved->fg;
    m_bg = m_saved->bg;
    m_attrs = m_saved->attrs;
    m_g0_line_drawing = m_saved->g0_line_drawing;
    m_g1_line_drawing = m_saved->g1_line_drawing;
    m_shift_out = m_saved->shift_out;
}

// Carries out one complete sequence, told apart by leader, intermediates and final letter.
// Combinations it does not know are counted, not reported, so newer programs still run.
void TerminalGrid::csi(std::string_view leader, long const* args, int count, std::string_view intermediates,
                       char command) {
    auto const last_row = static_cast<std::uint16_t>(m_rows - 1);
    auto const last_col = static_cast<std::uint16_t>(m_cols - 1);
    // Holds the first parameter as a count, with at least 1. Commands for which 0 has a meaning
    // read the parameter again through grid_first_param.
    auto const n = grid_count(args, count, 0);

    if (leader.empty() && intermediates.empty()) {
        // Relative moves and VPA start from the last column when a wrap is pending, as in xterm.
        if (command == 'A' || command == 'B' || command == 'D' || command == 'a' || command == 'e' || command == 'd') {
            clamp_pending_wrap();
        }
        switch (command) {
            case 'A':
                // Subtracts only when the result stays positive, as the unsigned value would wrap:
                // from row 3 up by 5 ends on row 0.
                m_cursor_row = m_cursor_row > n ? static_cast<std::uint16_t>(m_cursor_row - n) : 0;
                return;
            case 'B':
                m_cursor_row = std::min(grid_saturating_add(m_cursor_row, n), last_row);
                return;
            case 'C':
                // A pending wrap needs no separate step: from 80 in an 80-column row, 80 + 1 is
                // limited to 79.
                m_cursor_col = std::min(grid_saturating_add(m_cursor_col, n), last_col);
                return;
            case 'D':
                m_cursor_col = m_cursor_col > n ? static_cast<std::uint16_t>(m_cursor_col - n) : 0;
                return;
            case 'E':
                // CNL and CPL stop at the region's edge (or the screen's, outside it); they never scroll.
                if (m_cursor_row <= m_bottom) {
                    // From row 20 with the region's bottom at 23, a move by 10 is cut to 3 and
                    // stops on row 23.
                    m_cursor_row =
                        grid_saturating_add(m_cursor_row, std::min<std::uint16_t>(n, m_bottom - m_cursor_row));
                } else {
                    m_cursor_row = std::min(grid_saturating_add(m_cursor_row, n), last_row);
                }
                m_cursor_col = 0;
                return;
            case 'F':
                if (m_cursor_row >= m_top) {
                    m_cursor_row =
                        static_cast<std::uint16_t>(m_cursor_row - std::min<std::uint16_t>(n, m_cursor_row - m_top));
                } else {
                    m_cursor_row = m_cursor_row > n ? static_cast<std::uint16_t>(m_cursor_row - n) : 0;
                }
                m_cursor_col = 0;
                return;
            case 'G':
            case '`':
                m_cursor_col = std::min(static_cast<std::uint16_t>(n - 1), last_col);
                return;
            case 'a':
                m_cursor_col = std::min(grid_saturating_add(m_cursor_col, n), last_col);
                return;
            case 'd':
                return move_to_row(n);
            case 'e':
                m_cursor_row = std::min(grid_saturating_add(m_cursor_row, n), last_row);
                return;
            case 'H':
            case 'f':
                move_to_row(n);
                // Row and column are one-based and default to 1, so `CSI H` alone goes home.
                m_cursor_col = std::min(static_cast<std::uint16_t>(grid_count(args, count, 1) - 1), last_col);
                return;
            case '@':
                return insert_cells(n);
            case 'P':
                return delete_cells(n);
            case 'X':
                clamp_pending_wrap();
                // Blanks n cells from the cursor on without shifting the rest; erase_cells limits
                // the end to the row.
                return erase_cells(m_cursor_row, m_cursor_col, grid_saturating_add(m_cursor_col, n));
            case 'L':
            case 'M':
                return insert_lines(n, command == 'L');
            case 'S':
                return scroll_rows(m_top, m_bottom, n);
            case 'T':
                // With more parameters this is xterm's highlight mouse tracking.
                if (count > 1) return count_unhandled();
                return scroll_rows(m_top, m_bottom, -int{n});
            case 'b':
                // Uses the copies made in on_csi, since printing changes the last printed
                // character and its marks. Nothing happens when a control or another sequence came
                // in between.
                for (std::uint16_t i = 0; i < n && m_repeat != 0; ++i) {
                    print(m_repeat);
                    if (m_repeat_marks == 0) continue;
                    for (char32_t const mark : grid_marks(m_repeat_marks))
                        add_mark(mark);
                }
                return;
            case 'I':
                return tab_forward(n);
            case 'Z':
                return tab_backward(n);
            case 'g': {
                long const mode = grid_first_param(args, count, 0);
                // Mode 0 removes the stop under the cursor and mode 3 removes all of them; after
                // that a tab runs to the last column.
                if (mode == 0 && m_cursor_col < m_cols) m_tab_stops[m_cursor_col] = false;
                if (mode == 3) std::fill(m_tab_stops.begin(), m_tab_stops.end(), false);
                return;
            }
            case 'r': {
                auto const top = static_cast<std::uint16_t>(n - 1);
                bool const bottom_missing = count < 2 || CSI_ARG_IS_MISSING(args[1]);
                auto const bottom =
                    bottom_missing ? last_row
                                   : std::min(static_cast<std::uint16_t>(grid_count(args, count, 1) - 1), last_row);
                // A region needs at least two rows; otherwise the request is dropped whole and the
                // cursor stays. `CSI 5;10 r` sets rows 4 to 9.
                if (top < bottom) {
                    m_top = top;
                    m_bottom = bottom;
                    // Home, which is the region's top in origin mode.
                    m_cursor_row = m_origin ? top : 0;
                    m_cursor_col = 0;
                }
                return;
            }
            case 's':
                // With parameters this is DECSLRM, which the grid has no margins for.
                if (grid_all_missing(args, count)) return save_cursor();
                return count_unhandled();
            case 'u':
                return restore_cursor();
            case 'n': {
                long const query = grid_first_param(args, count, 0);
                if (query == 6) {
                    // Replies count from 1, so row 0 and column 4 are reported as `ESC [1;5R`.
                    // Replies are appended, as one write may hold several queries.
                    m_replies +=
                        "\x1b[" + std::to_string(m_cursor_row + 1) + ";" + std::to_string(m_cursor_col + 1) + "R";
                } else if (query == 5) {
                    m_replies += "\x1b[0n";
                } else {
                    count_unhandled();
                }
                return;
            }
            case 'c':
                if (grid_first_param(args, count, 0) == 0) {
                    m_replies += "\x1b[?62;c";
                } else {
                    count_unhandled();
                }
                return;
            case 'm':
                return sgr(args, count);
            case 'K':
                return erase_line(grid_first_param(args, count, 0));
            case 'J':
                return erase_display(grid_first_param(args, count, 0));
            case 'h':
            case 'l':
                for (int i = 0; i < count; ++i) {
                    // Of the modes without a leader just 4, insert mode, has an effect; the others
                    // are ignored without being counted.
                    if (!CSI_ARG_IS_MISSING(args[i]) && CSI_ARG(args[i]) == 4) m_insert = command == 'h';
                }
                return;
            case 'W':
            case 'Y':
            case 't':
                // These are recognised and dropped on purpose, without raising the unhandled
                // count.
                return;
            default:
                return count_unhandled();
        }
    }
    if (leader == "?" && intermediates.empty()) {
        if (command == 'h' || command == 'l') {
            for (int i = 0; i < count; ++i) {
                // One sequence may carry several modes: `CSI ?1000;1006h` turns on mouse presses
                // and then the SGR form, in that order.
                if (!CSI_ARG_IS_MISSING(args[i])) set_private_mode(CSI_ARG(args[i]), command == 'h');
            }
            return;
        }
        if (command == 's' || command == 'r') return;
        return count_unhandled();
    }
    if (leader == ">" && intermediates.empty()) {
        if (command == 'c' && grid_first_param(args, count, 0) == 0) {
            m_replies += "\x1b[>1;0;0c";
            return;
        }
        if (command == 'q' && grid_first_param(args, count, 0) == 0) {
            // Answers a request for the terminal's name and version with a device control string,
            // which ends in ESC \.
            m_replies += "\x1bP>|tavro-desktop\x1b\\";
            return;
        }
        return count_unhandled();
    }
    if (leader == "=" && intermediates.empty() && command == 'c' && grid_first_param(args, count, 0) == 0) {
        m_replies += "\x1bP!|00000000\x1b\\";
        return;
    }
    // Cursor style.
    if (leader.empty() && intermediates == " " && command == 'q') return;
    // Everything that matched none of the forms above ends here.
    count_unhandled();
}

void TerminalGrid::osc(std::string_view text) {
    // The Sun-style title: ESC ] l text ST.
    if (!text.empty() && text.front() == 'l') return set_title(text.substr(1));
    if (!text.empty() && text.front() == 'L') return;
    std::size_t const separator = text.find(';');
    std::string_view const number_text = text.substr(0, separator);
    long number = -1;
    // At most six digits, so the conversion below can neither overflow nor throw; anything else
    // leaves the number at -1 and is counted.
    if (!number_text.empty() && number_text.size() <= 6 &&
        std::ranges::all_of(number_text, [](char c) { return c >= '0' && c <= '9'; })) {
        number = std::stol(std::string(number_text));
    }
    std::string_view const body = separator == std::string_view::npos ? std::string_view() : text.substr(separator + 1);
    // Number 0 sets title and icon name, 2 the title alone; the grid keeps one title for both.
    if (number == 0 || number == 2) return set_title(body);
    if (number >= 0 && grid_known_osc(number)) return;
    count_unhandled();
}

void TerminalGrid::set_title(std::string_view raw) {
    std::string filtered;
    // Bytes that are not valid UTF-8 are put right first, so the loop below can step through whole
    // characters and the title can go into JSON.
    std::string const text = unicode::to_valid_utf8(raw);
    utf8proc_ssize_t at = 0;
    auto const* bytes = reinterpret_cast<utf8proc_uint8_t const*>(text.data());
    auto const length = static_cast<utf8proc_ssize_t>(text.size());
    while (at < length) {
        utf8proc_int32_t ch = 0;
        utf8proc_ssize_t const step = utf8proc_iterate(bytes + at, length - at, &ch);
        if (step <= 0) break;
        at += step;
        // Control characters, C1 and DEL included, are dropped, so a title can't carry line breaks
        // or escapes to where it is shown.
        if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) continue;
        std::string encoded;
        grid_append_utf8(encoded, static_cast<std::uint32_t>(ch));
        // The length is checked before the character is added: with 255 bytes collected, a
        // two-byte character ends the title at 255.
        if (filtered.size() + encoded.size() > kGridTitleLimitBytes) break;
        filtered += encoded;
    }
    std::string title = unicode::trim(filtered);
    // An empty title, or one of nothing but blanks and controls, leaves the former one in place.
    if (title.empty()) return;
    m_title = title;
    // m_title stays for snapshots, while this copy goes out with the next diff and is then
    // cleared.
    m_pending_title = std::move(title);
}

GridModes TerminalGrid::modes() const {
    MouseTracking mouse = MouseTracking::Off;
    // Several mouse flags may be on at once; the one that reports most wins.
    if (m_mouse_1003) {
        mouse = MouseTracking::AnyMotion;
    } else if (m_mouse_1002) {
        mouse = MouseTracking::ButtonMotion;
    } else if (m_mouse_1000) {
        mouse = MouseTracking::Press;
    }
    return GridModes{.cursor_row = m_cursor_row,
                     .cursor_col = m_cursor_col,
                     .cursor_visible = m_cursor_visible,
                     .cursor_keys_app = m_cursor_keys_app,
                     .bracketed_paste = m_bracketed_paste,
                     .scrollback_len = static_cast<std::uint32_t>(m_scrollback.size()),
                     .scrollback_base = m_scrollback_base,
                     .mouse_tracking = mouse,
                     .mouse_sgr = m_mouse_sgr};
}

// Hands over everything changed since the last drain and clears it, so the result has to be
// delivered: a diff that is dropped can't be made again, and the receiver then needs a snapshot.
GridDiff TerminalGrid::drain_diff() {
    GridDiff diff;
    diff.scrolls = std::exchange(m_scrolls, {});
    for (std::uint16_t row = 0; row < m_rows; ++row) {
        if (!m_dirty[row]) continue;
        // The cells are copied as they are now, however often the row changed, so many writes
        // between two drains cost one row each.
        diff.rows.push_back(DiffRow{.row = row, .cells = m_screen[row]});
        m_dirty[row] = false;
    }
    diff.title = std::exchange(m_pending_title, std::nullopt);
    // Links the diffs into a chain: one going from 7 to 9 is followed by one whose base is 9. A
    // receiver whose own number differs from the base knows it has missed something.
    diff.base_seq = m_base_seq;
    diff.seq = m_seq;
    m_base_seq = m_seq;
    diff.rows_total = m_rows;
    diff.cols_total = m_cols;
    diff.modes = modes();
    return diff;
}

// Leaves dirty rows and pending scrolls untouched, so the next diff may repeat changes that this
// copy already shows.
GridSnapshot TerminalGrid::snapshot() const {
    GridSnapshot out;
    out.rows = m_rows;
    out.cols = m_cols;
    out.cells.reserve(std::size_t{m_rows} * m_cols);
    for (auto const& row : m_screen) {
        out.cells.insert(out.cells.end(), row.begin(), row.end());
    }
    out.unhandled_actions = m_unhandled;
    out.modes = modes();
    out.title = m_title;
    return out;
}

GridDiff TerminalGrid::resize(std::uint16_t rows, std::uint16_t cols) {
    // With the size unchanged nothing is redrawn and the sequence number stays; the caller still
    // gets the changes that were waiting.
    if (rows == m_rows && cols == m_cols) return drain_diff();
    if (!m_alt && rows < m_rows) {
        // On the main screen the rows leave at the top, so the newest lines stay visible. From 24
        // to 20 rows, rows 0 to 3 go into the scrollback and a cursor on row 23 moves to 19. On
        // the alternate screen nothing is kept and the bottom rows are cut.
        std::uint16_t const moved = m_rows - rows;
        for (std::uint16_t i = 0; i < moved; ++i) {
            GridRow row = std::move(m_screen[i]);
            // Filled up to the new width before it goes in, as the rows already in the scrollback
            // are further down.
            if (row.size() < cols) row.resize(cols);
            push_scrollback(std::move(row));
        }
        m_screen.erase(m_screen.begin(), m_screen.begin() + moved);
        m_cursor_row = m_cursor_row > moved ? static_cast<std::uint16_t>(m_cursor_row - moved) : 0;
        // The saved position moves with the text it belongs to; a row that went into the
        // scrollback becomes row 0.
        if (m_saved) m_saved->row = m_saved->row > moved ? static_cast<std::uint16_t>(m_saved->row - moved) : 0;
    }
    auto const last_row = static_cast<std::uint16_t>(rows - 1);
    auto const last_col = static_cast<std::uint16_t>(cols - 1);
    // The rows that left at the top are already gone, so for a smaller main screen this changes
    // just the width.
    m_screen = resize_cells(m_screen, rows, cols);
    if (m_alt) {
        // While the alternate screen is shown, m_alt holds the main one, which must have the new
        // size when it comes back.
        m_alt->rows = resize_cells(m_alt->rows, rows, cols);
        m_alt->cursor_row = std::min(m_alt->cursor_row, last_row);
        m_alt->cursor_col = std::min(m_alt->cursor_col, last_col);
        m_alt->top = std::min(m_alt->top, last_row);
        m_alt->bottom = last_row;
    }
    if (cols != m_cols) {
        for (auto& row : m_scrollback) {
            // Rows in the scrollback are widened but not cut, so making the window narrow and wide
            // again does not lose their text.
            if (row.size() < cols) row.resize(cols);
        }
    }
    std::uint16_t const old_cols = m_cols;
    m_rows = rows;
    m_cols = cols;
    if (cols > old_cols) {
        // Only the new columns get the usual stops; those the program set before stay.
        reset_tab_stops(old_cols);
    } else {
        m_tab_stops.resize(cols);
    }
    m_cursor_row = std::min(m_cursor_row, last_row);
    m_cursor_col = std::min(m_cursor_col, last_col);
    // A region set for the old size is given up and the whole screen scrolls again.
    m_top = 0;
    m_bottom = last_row;
    if (m_saved) {
        m_saved->row = std::min(m_saved->row, last_row);
        m_saved->col = std::min(m_saved->col, last_col);
    }
    // Scrolls recorded for the old size would not fit the new one. All rows are marked dirty, so
    // the returned diff carries the full screen.
    m_scrolls.clear();
    m_dirty.assign(rows, true);
    ++m_seq;
    return drain_diff();
}

// Looks a row up by its lasting number: with base 100 and 50 rows, 100 to 149 exist. Null means
// the row has been dropped or is not there yet. The pointer is good just until the scrollback next
// changes.
GridRow const* TerminalGrid::scrollback_row(std::uint64_t absolute) const {
    // Checked before the subtraction, which would wrap to a huge index for a row already dropped.
    if (absolute < m_scrollback_base) return nullptr;
    std::uint64_t const index = absolute - m_scrollback_base;
    if (index >= m_scrollback.size()) return nullptr;
    return &m_scrollback[index];
}

}  // namespace tavro::terminals
