// The screen model on a 10 MB build log in the reader's 8 KiB chunks, against libvterm's parser
// alone on the same chunks (what any screen built on it pays); and draining a full 200 × 60
// redraw (the resize that redraws it and the drain included) into its "terminal://grid-diff" JSON
// text, against the same cells, already at hand, written by hand as that same text. Read the
// ratios, not the figures.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bench_smoke.hpp"
#include "terminals/terminal_grid.hpp"

namespace {

using tavro::terminals::TerminalGrid;

constexpr std::size_t kGridBenchChunk = 8192;

// Coloured progress lines, warnings and the odd title, as a compiler run writes them. The smoke run's
// 1.2 MB still scroll past the scrollback's limit.
std::string const& grid_bench_build_log() {
    static std::string const log = [] {
        std::string out;
        for (int i = 0, bytes = tavro::bench::size(10'000'000, 1'200'000); std::cmp_less(out.size(), bytes); ++i) {
            out += "\x1b[32m[" + std::to_string(i % 100) + "%]\x1b[0m Building CXX object src/area_" +
                   std::to_string(i % 37) + "/file_" + std::to_string(i) + ".cpp.o\r\n";
            if (i % 10 == 0) {
                out +=
                    "\x1b[1msrc/file.cpp:12:5: \x1b[35mwarning: \x1b[0munused variable \xe2\x80\x98x\xe2\x80\x99\r\n";
            }
            if (i % 500 == 0) out += "\x1b]2;build " + std::to_string(i) + "\x07";
        }
        return out;
    }();
    return log;
}

void BM_GridFeedBuildLog(benchmark::State& state) {
    std::string_view const log = grid_bench_build_log();
    for (auto _ : state) {
        TerminalGrid grid(60, 200);
        for (std::size_t at = 0; at < log.size(); at += kGridBenchChunk)
            grid.feed(log.substr(at, kGridBenchChunk));
        benchmark::DoNotOptimize(grid.seq());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_GridFeedBuildLog)->Unit(benchmark::kMillisecond);

// The parser offers text up to the end of the chunk; like the grid, take it up to a control.
int grid_bench_text(char const* bytes, std::size_t length, void* count) {
    std::size_t eaten = 0;
    while (eaten < length && static_cast<unsigned char>(bytes[eaten]) >= 0x20 && bytes[eaten] != 0x7f)
        ++eaten;
    *static_cast<std::size_t*>(count) += eaten;
    return static_cast<int>(eaten);
}
int grid_bench_control(unsigned char, void* count) {
    ++*static_cast<std::size_t*>(count);
    return 1;
}
int grid_bench_csi(char const*, long const[], int, char const*, char, void* count) {
    ++*static_cast<std::size_t*>(count);
    return 1;
}
int grid_bench_string(char const*, std::size_t, void* count) {
    ++*static_cast<std::size_t*>(count);
    return 1;
}

void BM_ParserAloneOnBuildLog(benchmark::State& state) {
    std::string_view const log = grid_bench_build_log();
    VTermParserCallbacks const callbacks{.text = &grid_bench_text,
                                         .control = &grid_bench_control,
                                         .escape = &grid_bench_string,
                                         .csi = &grid_bench_csi,
                                         .osc = &grid_bench_string,
                                         .dcs = &grid_bench_string,
                                         .resize = nullptr};
    for (auto _ : state) {
        std::unique_ptr<VTerm, void (*)(VTerm*)> parser(vterm_new(60, 200), &vterm_free);
        vterm_set_utf8(parser.get(), 1);
        std::size_t count = 0;
        vterm_parser_set_callbacks(parser.get(), &callbacks, &count);
        for (std::size_t at = 0; at < log.size(); at += kGridBenchChunk) {
            auto const chunk = log.substr(at, kGridBenchChunk);
            vterm_input_write(parser.get(), chunk.data(), chunk.size());
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ParserAloneOnBuildLog)->Unit(benchmark::kMillisecond);

// A screen with every cell written, coloured and some bold.
std::unique_ptr<TerminalGrid> grid_bench_full_screen() {
    auto grid = std::make_unique<TerminalGrid>(60, 200);
    std::string text;
    for (int row = 0; row < 60; ++row) {
        text += "\x1b[" + std::to_string(row + 1) + ";1H\x1b[3" + std::to_string(row % 8) + "m";
        if (row % 3 == 0) text += "\x1b[1m";
        for (int col = 0; col < 200; ++col)
            text.push_back(static_cast<char>('a' + (row + col) % 26));
        text += "\x1b[0m";
    }
    grid->feed(text);
    return grid;
}

void BM_DrainFullDiffToJson(benchmark::State& state) {
    auto grid = grid_bench_full_screen();
    std::uint16_t extra = 0;
    for (auto _ : state) {
        extra ^= 1;
        auto diff = grid->resize(60, 200 + extra);  // every row, drained
        auto text = tavro::terminals::grid_diff_event_text("buffer", diff);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DrainFullDiffToJson)->Unit(benchmark::kMillisecond);

void grid_bench_number(std::string& out, std::uint64_t value) {
    char digits[20];
    auto const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The same text the payload is (every row an object of its cells, each cell an object with the
// members it needs), written by hand from a snapshot of the cells: the bare work of the row above.
std::string grid_bench_bare_text(tavro::terminals::GridSnapshot const& snapshot, std::uint32_t seq) {
    std::string out = R"({"bufferId":"buffer","baseSeq":)";
    out.reserve(std::size_t{snapshot.rows} * 24 + snapshot.cells.size() * 28 + 256);
    grid_bench_number(out, seq);
    out += R"(,"seq":)";
    grid_bench_number(out, seq);
    out += R"(,"rows":[)";
    for (std::size_t r = 0; r < snapshot.rows; ++r) {
        out += r == 0 ? R"({"row":)" : R"(,{"row":)";
        grid_bench_number(out, r);
        out += R"(,"cells":[)";
        for (std::size_t c = 0; c < snapshot.cols; ++c) {
            auto const& cell = snapshot.cells[r * snapshot.cols + c];
            out += c == 0 ? R"({"ch":)" : R"(,{"ch":)";
            grid_bench_number(out, cell.ch);
            out += R"(,"width":)";
            grid_bench_number(out, cell.width);
            if (cell.fg != tavro::terminals::kDefaultColor) {
                out += R"(,"fg":)";
                grid_bench_number(out, cell.fg);
            }
            if (cell.bg != tavro::terminals::kDefaultColor) {
                out += R"(,"bg":)";
                grid_bench_number(out, cell.bg);
            }
            if (cell.attrs != 0) {
                out += R"(,"attrs":)";
                grid_bench_number(out, cell.attrs);
            }
            out += '}';
        }
        out += "]}";
    }
    out += R"(],"cursorRow":)";
    grid_bench_number(out, snapshot.modes.cursor_row);
    out += R"(,"cursorCol":)";
    grid_bench_number(out, snapshot.modes.cursor_col);
    out += snapshot.modes.cursor_visible ? R"(,"cursorVisible":true)" : R"(,"cursorVisible":false)";
    out += snapshot.modes.cursor_keys_app ? R"(,"cursorKeysApp":true)" : R"(,"cursorKeysApp":false)";
    out += snapshot.modes.bracketed_paste ? R"(,"bracketedPaste":true)" : R"(,"bracketedPaste":false)";
    out += R"(,"rowsTotal":)";
    grid_bench_number(out, snapshot.rows);
    out += R"(,"colsTotal":)";
    grid_bench_number(out, snapshot.cols);
    out += '}';
    return out;
}

void BM_SameTextWrittenByHand(benchmark::State& state) {
    auto grid = grid_bench_full_screen();
    // Both write the same text; a bench that drifts from the payload says so instead of running.
    {
        auto const diff = grid->resize(60, 201);
        auto const bare = grid_bench_bare_text(grid->snapshot(), diff.seq);
        auto expected = diff;
        expected.base_seq = diff.seq;
        if (bare != tavro::terminals::grid_diff_event_text("buffer", expected))
            return state.SkipWithError("the bare text is not the payload's text");
    }
    // The cells are taken once: the redraw and its drain are the screen model's, this is the writing.
    auto const diff = grid->resize(60, 200);
    auto const snapshot = grid->snapshot();
    for (auto _ : state) {
        auto text = grid_bench_bare_text(snapshot, diff.seq);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SameTextWrittenByHand)->Unit(benchmark::kMillisecond);

}  // namespace
