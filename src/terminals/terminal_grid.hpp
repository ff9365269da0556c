#pragma once
// The backend's model of one terminal screen: fed the raw bytes the program writes, it keeps
// the visible cells, cursor, modes, title, alternate screen and scrollback, and remembers what
// changed since it was last drained so that only changed rows and scroll moves travel to the
// page. It also collects the answers to terminal queries, for the owner to write back.
//
// Threads: none of its own and no lock; the owner keeps it behind one mutex. Not movable (the
// byte parser points back at it).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;

namespace tavro::terminals {

inline constexpr std::uint32_t kDefaultColor = 0xFFFFFFFF;
inline constexpr std::uint32_t kPaletteColor = 0xFE000000;  // plus an index 0..255
inline constexpr std::size_t kScrollbackLimit = 10'000;

namespace cell_attr {
inline constexpr std::uint8_t kBold = 1;
inline constexpr std::uint8_t kItalic = 2;
inline constexpr std::uint8_t kUnderline = 4;
inline constexpr std::uint8_t kInverse = 8;
inline constexpr std::uint8_t kDim = 16;
inline constexpr std::uint8_t kStrikethrough = 32;
}  // namespace cell_attr

struct GridCell {
    std::uint32_t ch = 0;  // 0: empty, or the right half of a wide character
    std::uint32_t fg = kDefaultColor;
    std::uint32_t bg = kDefaultColor;
    std::uint8_t width = 1;  // 2 wide, 0 the continuation cell of a wide one
    std::uint8_t attrs = 0;
    // The combining marks written after `ch`, as an id of grid_marks (0: none). Ids are shared
    // by every grid of the process, so equal cells compare equal.
    std::uint16_t marks = 0;
    bool operator==(GridCell const&) const = default;
};

// The combining marks behind a GridCell's `marks` id; empty for 0 or an unknown id.
std::u32string grid_marks(std::uint16_t id);
// The id for `marks` (at most kGridMarksLimit code points), made on first use; 0 when the
// process-wide table is full.
std::uint16_t grid_marks_id(std::u32string_view marks);
inline constexpr std::size_t kGridMarksLimit = 8;
// The cell's whole grapheme as UTF-8: its character and its marks ("" for an empty cell).
std::string grid_cell_text(GridCell const& cell);

using GridRow = std::vector<GridCell>;

struct GridScroll {
    std::uint16_t top = 0;
    std::uint16_t bottom = 0;  // inclusive
    std::int16_t delta = 0;    // > 0: content moved up, < 0: down
    bool operator==(GridScroll const&) const = default;
};

struct DiffRow {
    std::uint16_t row = 0;
    GridRow cells{};
};

// The mode number the page encodes mouse reports for; 0 is off.
enum class MouseTracking : std::uint16_t { Off = 0, Press = 1000, ButtonMotion = 1002, AnyMotion = 1003 };

// What the page's input encoding and cursor need, shared by diffs and snapshots.
struct GridModes {
    std::uint16_t cursor_row = 0;
    std::uint16_t cursor_col = 0;
    bool cursor_visible = true;
    bool cursor_keys_app = false;
    bool bracketed_paste = false;
    std::uint32_t scrollback_len = 0;
    std::uint64_t scrollback_base = 0;
    MouseTracking mouse_tracking = MouseTracking::Off;
    bool mouse_sgr = false;
};

struct GridDiff {
    std::vector<GridScroll> scrolls{};
    std::vector<DiffRow> rows{};
    std::optional<std::string> title{};  // only when it was set since the last diff
    std::uint32_t base_seq = 0;
    std::uint32_t seq = 0;
    std::uint16_t rows_total = 0;
    std::uint16_t cols_total = 0;
    GridModes modes{};

    // Nothing the page needs: the publisher drops it.
    bool empty() const { return seq == base_seq && rows.empty() && !title; }
};

struct GridSnapshot {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    std::vector<GridCell> cells{};  // rows × cols, top row first
    std::uint32_t unhandled_actions = 0;
    GridModes modes{};
    std::optional<std::string> title{};
};

nlohmann::ordered_json grid_cell_json(GridCell const& cell);
// The "terminal://grid-diff" payload.
nlohmann::ordered_json grid_diff_event_json(std::string_view buffer_id, GridDiff const& diff);
// The same payload as compact text, written straight from the cells (what write_json gives for the
// value above): a full redraw is thousands of cells, each its own object.
std::string grid_diff_event_text(std::string_view buffer_id, GridDiff const& diff);
nlohmann::ordered_json grid_snapshot_json(GridSnapshot const& snapshot);

// rows × cols default cells with the top-left part of `old` copied in; nothing reflows.
std::vector<GridRow> resize_cells(std::vector<GridRow> const& old, std::uint16_t rows, std::uint16_t cols);
// One line of text per screen row, trailing white space removed; empty cells read as spaces.
std::vector<std::string> rendered_grid_lines(GridSnapshot const& snapshot);

class TerminalGrid {
public:
    // rows at least 1 and cols at least 2 (the owner clamps).
    TerminalGrid(std::uint16_t rows, std::uint16_t cols);
    ~TerminalGrid();
    TerminalGrid(TerminalGrid const&) = delete;
    TerminalGrid& operator=(TerminalGrid const&) = delete;

    // Any bytes, split anywhere: a sequence or character cut between two feeds is completed by
    // the next. Never fails.
    void feed(std::string_view bytes);
    // The answers to queries since the last call, to be written to the program.
    std::string take_replies();

    GridDiff drain_diff();
    GridSnapshot snapshot() const;
    // Changes the size, then drains.
    GridDiff resize(std::uint16_t rows, std::uint16_t cols);

    std::uint16_t rows() const { return m_rows; }
    std::uint16_t cols() const { return m_cols; }
    std::uint32_t seq() const { return m_seq; }
    std::uint32_t unhandled_actions() const { return m_unhandled; }
    std::optional<std::string> const& title() const { return m_title; }
    std::size_t scrollback_len() const { return m_scrollback.size(); }
    std::uint64_t scrollback_base() const { return m_scrollback_base; }
    // By absolute row number; null when that row is not kept.
    GridRow const* scrollback_row(std::uint64_t absolute) const;

    struct Parser;  // the byte parser's callbacks

private:
    struct SavedCursor {
        std::uint16_t row = 0;
        std::uint16_t col = 0;
        std::uint32_t fg = kDefaultColor;
        std::uint32_t bg = kDefaultColor;
        std::uint8_t attrs = 0;
        bool g0_line_drawing = false;
        bool g1_line_drawing = false;
        bool shift_out = false;
    };
    struct AltState {
        std::vector<GridRow> rows;
        std::uint32_t fg = kDefaultColor;
        std::uint32_t bg = kDefaultColor;
        std::uint8_t attrs = 0;
        std::uint16_t cursor_row = 0;
        std::uint16_t cursor_col = 0;
        std::uint16_t top = 0;
        std::uint16_t bottom = 0;
        bool cursor_visible = true;
    };

    void count_unhandled();
    void print(std::uint32_t ch);
    void control(unsigned char code);
    void escape(std::string_view bytes);
    void csi(std::string_view leader, long const* args, int count, std::string_view intermediates, char command);
    void osc(std::string_view text);
    void flush_partial_utf8();
    void text(std::string_view bytes);
    void write_to_parser(std::string_view bytes);

    void line_feed();
    void reverse_index();
    // Moves rows top..bottom (inclusive) up by n (> 0) or down by -n, erase rows coming in.
    void scroll_rows(std::uint16_t top, std::uint16_t bottom, int n);
    void push_scrollback(GridRow row);
    void record_scroll(std::uint16_t top, std::uint16_t bottom, int delta);
    void clamp_pending_wrap();
    void insert_cells(std::uint16_t n);
    void delete_cells(std::uint16_t n);
    void insert_lines(std::uint16_t n, bool insert);
    void tab_forward(std::uint16_t n);
    void tab_backward(std::uint16_t n);
    void add_mark(std::uint32_t mark);
    void reset();
    void screen_alignment();
    void reset_tab_stops(std::uint16_t from);
    // Row n - 1 (one-based) from the screen's top, or from the region's top in origin mode.
    void move_to_row(std::uint16_t n);
    GridCell erase_cell() const;
    GridRow erase_row() const;
    void erase_cells(std::uint16_t row, std::uint16_t from, std::uint16_t to);  // [from, to)
    void erase_display(long mode);
    void erase_line(long mode);
    void sgr(long const* args, int count);
    void set_private_mode(long mode, bool on);
    void enter_alt_screen();
    void leave_alt_screen();
    void save_cursor();
    void restore_cursor();
    void set_title(std::string_view text);
    void mark_all_dirty();
    GridModes modes() const;

    std::unique_ptr<VTerm, void (*)(VTerm*)> m_parser;
    bool m_acted = false;         // whether the current feed produced an action
    std::string m_held_string{};  // an unfinished OSC or DCS string, with its opener
    // Where the parser stands in a control sequence, across feeds (see write_to_parser).
    std::uint8_t m_csi_state = 0;
    std::uint8_t m_csi_separators = 0;
    bool m_csi_dropping = false;
    std::uint8_t m_string_state = 0;
    bool m_string_escape_held = false;  // a string's ESC not given to the parser yet
    std::string m_parser_input{};       // what goes to the parser when it is not the bytes fed
    // A UTF-8 character cut between two feeds.
    std::uint32_t m_utf8_code = 0;
    int m_utf8_left = 0;
    std::uint32_t m_utf8_min = 0;

    std::uint16_t m_rows{};
    std::uint16_t m_cols{};
    std::vector<GridRow> m_screen{};
    std::deque<GridRow> m_scrollback{};
    std::uint64_t m_scrollback_base = 0;
    std::vector<bool> m_dirty{};
    std::vector<GridScroll> m_scrolls{};
    std::string m_replies{};
    std::optional<std::string> m_title{};
    std::optional<std::string> m_pending_title{};

    std::uint32_t m_fg = kDefaultColor;
    std::uint32_t m_bg = kDefaultColor;
    std::uint8_t m_attrs = 0;
    std::uint16_t m_cursor_row = 0;
    std::uint16_t m_cursor_col = 0;
    std::uint16_t m_top = 0;
    std::uint16_t m_bottom = 0;
    std::optional<SavedCursor> m_saved{};
    std::vector<bool> m_tab_stops{};
    // The graphic character printed by the action just before (0: another kind of action came
    // between), what REP repeats.
    std::uint32_t m_last_printed = 0;
    std::uint16_t m_last_printed_marks = 0;
    std::uint32_t m_repeat = 0;
    std::uint16_t m_repeat_marks = 0;

    bool m_cursor_visible = true;
    bool m_cursor_keys_app = false;
    bool m_bracketed_paste = false;
    bool m_insert = false;
    bool m_autowrap = true;
    bool m_origin = false;
    bool m_g0_line_drawing = false;
    bool m_g1_line_drawing = false;
    bool m_shift_out = false;
    bool m_mouse_1000 = false;
    bool m_mouse_1002 = false;
    bool m_mouse_1003 = false;
    bool m_mouse_sgr = false;
    std::optional<AltState> m_alt{};

    std::uint32_t m_seq = 0;
    std::uint32_t m_base_seq = 0;
    std::uint32_t m_unhandled = 0;
};

}  // namespace tavro::terminals
