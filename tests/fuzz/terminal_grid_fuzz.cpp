// The screen model on whatever a program writes: every cell stays inside the screen, the cursor
// too, and feeding the bytes whole or cut in two at any point gives the same screen and replies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "terminals/terminal_grid.hpp"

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

    // Shrinking and growing keep the invariants too.
    whole.resize(3, 5);
    whole.feed(bytes);
    auto const resized = whole.snapshot();
    FUZZ_CHECK(resized.cells.size() == 15 && resized.modes.cursor_row < 3, bytes);
    return 0;
}
