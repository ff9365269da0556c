// The web fetch's conversion of a 1 MiB page (the three removals, the nesting bound, then our
// Markdown writer over gumbo) against gumbo's parse of the same page alone, the conversion of
// 100,000 nested <div> (500 KB, flattened past the bound), gumbo alone on its slowest page (stray end
// tags under the bound's open elements), and list_directory over 10,000 entries
// (a stat each, Unicode lower-casing, a stable sort) against a bare iteration of the same folder.
// Read the ratios, not the figures.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_smoke.hpp"
#include "files/local_files.hpp"
#include "web/html_markdown.hpp"

namespace {

namespace fs = std::filesystem;

// The pages' size: 1 MiB, and a sixteenth of it in the smoke run.
std::size_t const kPageBytes = tavro::bench::size<std::size_t>(1'048'576, 65'536);
// The nested page's depth: in the smoke run still past the nesting bound.
int const kNestedDivs = tavro::bench::size(100'000, 4 * static_cast<int>(tavro::web::kMaxOpenElements));
// The listed folder's entries.
int const kListedEntries = tavro::bench::size(10'000, 500);

// An article page: headings, paragraphs with links and marks, lists, a table, scripts and styles.
std::string const& bench_page() {
    static std::string const page = [] {
        std::string out = "<html><head><title>t</title><style>body{margin:0}</style></head><body>";
        for (int i = 0; out.size() < kPageBytes; ++i) {
            out += "<h2>Section " + std::to_string(i) +
                   "</h2><p>Some <b>bold</b> and <em>quiet</em> words with a "
                   "<a href=\"/page/" +
                   std::to_string(i) +
                   "\">link</a>, then more text to read.</p>"
                   "<ul><li>first point</li><li>second <code>point()</code></li></ul>"
                   "<script>\nwindow.x" +
                   std::to_string(i) + " = {};\n</script>";
            if (i % 20 == 0) out += "<table><tr><th>k</th><th>v</th></tr><tr><td>1</td><td>2</td></tr></table>";
        }
        return out + "</body></html>";
    }();
    return page;
}

void BM_ConvertPage(benchmark::State& state) {
    auto const& page = bench_page();
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::web::html_to_markdown(tavro::web::strip_active_elements(page)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ConvertPage)->Unit(benchmark::kMillisecond);

void BM_GumboParseOnly(benchmark::State& state) {
    auto const& page = bench_page();
    for (auto _ : state) {
        GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
        benchmark::DoNotOptimize(output);
        gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_GumboParseOnly)->Unit(benchmark::kMillisecond);

// gumbo's slowest input after the nesting bound: each stray end tag walks every open element.
// Its rate is html_markdown.hpp's kWorstParseBytesPerMs.
void BM_GumboParseStrayEndTags(benchmark::State& state) {
    static std::string const page = [] {
        std::string out;
        for (std::size_t i = 0; i + 2 < tavro::web::kMaxOpenElements; ++i)
            out += "<b>";
        while (out.size() < kPageBytes)
            out += "</x>";
        return out;
    }();
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    for (auto _ : state) {
        GumboOutput* output = gumbo_parse_with_options(&options, page.data(), page.size());
        benchmark::DoNotOptimize(output);
        gumbo_destroy_output(&options, output);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_GumboParseStrayEndTags)->Unit(benchmark::kMillisecond);

// Cheap to send, and without the bound seconds and gigabytes to parse and write.
void BM_ConvertNestedPage(benchmark::State& state) {
    static std::string const page = [] {
        std::string out;
        for (int i = 0; i < kNestedDivs; ++i)
            out += "<div>";
        out += "word";
        for (int i = 0; i < kNestedDivs; ++i)
            out += "</div>";
        return out;
    }();
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::web::html_to_markdown(tavro::web::strip_active_elements(page)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ConvertNestedPage)->Unit(benchmark::kMillisecond);

// 10,000 entries, a tenth of them folders, names in mixed case.
fs::path const& bench_folder() {
    static fs::path const folder = [] {
        auto made = fs::temp_directory_path() / ("tavro-list-bench-" + std::to_string(::getpid()));
        fs::create_directories(made);
        for (int i = 0; i < kListedEntries; ++i) {
            auto name = (i % 3 == 0 ? "Entry_" : "entry_") + std::to_string((i * 7919) % kListedEntries);
            if (i % 10 == 0) {
                fs::create_directory(made / (name + "_dir"));
            } else {
                std::ofstream(made / (name + ".txt")).put('x');
            }
        }
        std::atexit([] { fs::remove_all(bench_folder()); });
        return made;
    }();
    return folder;
}

void BM_ListDirectory(benchmark::State& state) {
    auto const folder = bench_folder().string();
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::files::list_directory(folder));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kListedEntries));
}
BENCHMARK(BM_ListDirectory)->Unit(benchmark::kMillisecond);

void BM_BareDirectoryIteration(benchmark::State& state) {
    auto const& folder = bench_folder();
    for (auto _ : state) {
        std::size_t count = 0;
        for (auto const& entry : fs::directory_iterator(folder))
            count += entry.path().filename().native().size();
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kListedEntries));
}
BENCHMARK(BM_BareDirectoryIteration)->Unit(benchmark::kMillisecond);

}  // namespace
