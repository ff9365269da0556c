// The screen model on whatever a program writes: every cell stays inside the screen, the cursor
// too, and feeding the bytes whole or cut in two at any point gives the same screen and replies; a
// title past its limit keeps the most whole characters that fit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "terminals/terminal_grid.hpp"

namespace {

// The input's characters a title keeps (no C0 or C1 control, nothing that ends the string),
// repeated past the limit: the title is the longest whole-character start of them within 256
// bytes, trimmed.
void check_long_title(std::string_view input) {
    std::string const text = tavro::unicode::to_valid_utf8(input);
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        auto const lead = static_cast<unsigned char>(text[at]);
        std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::string_view const character = std::string_view(text).substr(at, length);
        at += length;
        bool const c0 = lead < 0x20 || lead == 0x7F;
        bool const c1 = lead == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0;
        if (!c0 && !c1) kept += character;
    }
    if (kept.empty()) kept = "t";
    std::string body;
    std::size_t const target = 250 + static_cast<unsigned char>(input.empty() ? 0 : input[0]) % 40;
    while (body.size() < target)
        body += kept;
    std::string expected;
    for (std::size_t at = 0; at < body.size();) {
        auto const lead = static_cast<unsigned char>(body[at]);
        std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (expected.size() + length > 256) break;
        expected += body.substr(at, length);
        at += length;
    }
    expected = tavro::unicode::trim(expected);

    tavro::terminals::TerminalGrid grid(4, 10);
    grid.feed("\x1b]2;" + body + "\x07");
    auto const title = grid.snapshot().title;
    if (expected.empty()) {
        FUZZ_CHECK(!title, body);
    } else {
        FUZZ_CHECK(title && *title == expected, body);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const bytes = tavro::fuzz::bytes(data, size);
    tavro::terminals::TerminalGrid whole(8, 12);
    whole.feed(bytes);
    auto const snapshot = whole.snapshot();
    FUZZ_CHECK(snapshot.cells.size() == std::size_t{snapshot.rows} * snapshot.cols, bytes);
    FUZZ_CHECK(snapshot.modes.cursor_row < snapshot.rows, bytes);
    FUZZ_CHECK(snapshot.modes.cursor_col <= snapshot.cols, bytes);
    for (auto const& cell : snapshot.cells) {
        FUZZ_CHECK(cell.width <= 2 && (cell.attrs & 0xC0) == 0, bytes);
    }
    FUZZ_CHECK(!snapshot.title || snapshot.title->size() <= 256, bytes);

    std::size_t const cut = size == 0 ? 0 : data[0] % (size + 1);
    tavro::terminals::TerminalGrid split(8, 12);
    split.feed(bytes.substr(0, cut));
    std::string replies = split.take_replies();
    split.feed(bytes.substr(cut));
    replies += split.take_replies();
    auto const other = split.snapshot();
    FUZZ_CHECK(other.cells == snapshot.cells, bytes);
    FUZZ_CHECK(other.modes.cursor_row == snapshot.modes.cursor_row, bytes);
    FUZZ_CHECK(other.modes.cursor_col == snapshot.modes.cursor_col, bytes);
    FUZZ_CHECK(other.title == snapshot.title, bytes);
    FUZZ_CHECK(replies == whole.take_replies(), bytes);

    check_long_title(bytes);

    // Shrinking and growing keep the invariants too.
    whole.resize(3, 5);
    whole.feed(bytes);
    auto const resized = whole.snapshot();
    FUZZ_CHECK(resized.cells.size() == 15 && resized.modes.cursor_row < 3, bytes);
    return 0;
}
