// The incremental SSE readers on arbitrary bytes cut at arbitrary places: the lines are the body
// split at LF with CRLF taken as LF wherever the cut falls, and events do not depend on the cuts.
// The first byte chooses the cut pattern; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sse.hpp"
#include "fuzz_check.hpp"

namespace {

// Chunks of the body: cut lengths cycle through 1 .. seed+1, so a cut falls inside every kind of
// sequence over the runs.
std::vector<std::string_view> cut(std::string_view body, unsigned seed) {
    std::vector<std::string_view> chunks;
    std::size_t step = 1;
    while (!body.empty()) {
        auto const length = std::min(body.size(), step);
        chunks.push_back(body.substr(0, length));
        body.remove_prefix(length);
        step = step % (seed + 1) + 1;
    }
    return chunks;
}

std::string join_lines(std::vector<std::string> const& lines, std::optional<std::string> const& last) {
    std::string out;
    for (auto const& line : lines) {
        out += line;
        out += '\n';
    }
    if (last) out += *last;
    return out;
}

std::string crlf_as_lf(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        out += body[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    unsigned const seed = data[0] % 64;
    auto const body = tavro::fuzz::bytes(data + 1, size - 1);
    auto const chunks = cut(body, seed);

    tavro::sse::LineReader whole_lines;
    auto lines = whole_lines.feed(body);
    auto last = whole_lines.finish();
    FUZZ_CHECK(join_lines(lines, last) == crlf_as_lf(body), body);
    FUZZ_CHECK(!last || !last->empty(), body);

    tavro::sse::LineReader cut_lines;
    std::vector<std::string> pieces;
    for (auto chunk : chunks)
        for (auto& line : cut_lines.feed(chunk))
            pieces.push_back(std::move(line));
    FUZZ_CHECK(pieces == lines, body);
    FUZZ_CHECK(cut_lines.finish() == last, body);

    tavro::sse::EventReader whole_events;
    auto events = whole_events.feed(body);
    auto last_event = whole_events.finish();
    tavro::sse::EventReader cut_events;
    std::vector<tavro::sse::Event> cut_out;
    for (auto chunk : chunks)
        for (auto& event : cut_events.feed(chunk))
            cut_out.push_back(std::move(event));
    FUZZ_CHECK(cut_out == events, body);
    FUZZ_CHECK(cut_events.finish() == last_event, body);
    for (auto const& event : events)
        FUZZ_CHECK(event.event.find('\n') == std::string::npos, event.event);
    return 0;
}
