// The segments of a diarized speech-to-text reply as the post-call relabelling takes them (any
// times the reply reader can give: from 0 up, the end never before the start, saturated at the
// 64-bit limits; any labels or none), moved by their window's offset, then matched against stored remote segments that
// include extreme times (rows can arrive from another device). Every moved segment ends no earlier than it starts and
// starts at or after the offset; a stored segment gets a label exactly when some labelled span overlaps it, that label
// is one the reply gave, and the pairs follow the stored order.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <cstring>

#include "fuzz_check.hpp"
#include "meetings/speaker_labels.hpp"

namespace {

using tavro::meetings::DiarizedSegment;
using tavro::meetings::TranscriptSegment;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::vector<TranscriptSegment> stored_segments() {
    struct Span {
        std::int64_t start;
        std::int64_t end;
    };
    std::vector<Span> const spans{{0, 1'000},       {1'000, 3'000}, {720'000, 721'500}, {kMin, kMax},
                                  {kMax - 5, kMax}, {5'000, 4'000}, {kMin, 10}};
    std::vector<TranscriptSegment> out;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        TranscriptSegment segment;
        segment.id = "s" + std::to_string(i);
        segment.speaker = tavro::meetings::Speaker::Them;
        segment.start_ms = spans[i].start;
        segment.end_ms = spans[i].end;
        out.push_back(segment);
    }
    return out;
}

// Whether [a, b) and [c, d) share more than a point, without any subtraction.
bool overlaps(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
    return std::min(b, d) > std::max(a, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the window, so offsets up to a long recording's last one are tried.
    auto const window = static_cast<std::size_t>(data[0] % 9);
    std::int64_t const offset = static_cast<std::int64_t>(window) * 720'000;
    // Then records of 17 bytes: start, end (little-endian as stored) and a label byte (0: none).
    std::vector<DiarizedSegment> segments;
    for (std::size_t at = 1; at + 17 <= size; at += 17) {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::memcpy(&start, data + at, 8);
        std::memcpy(&end, data + at + 8, 8);
        start = std::max<std::int64_t>(start, 0);
        end = std::max(end, start);
        DiarizedSegment segment{.text = "x", .speaker = std::nullopt, .start_ms = start, .end_ms = end};
        if (data[at + 16] != 0) segment.speaker = std::string(1, static_cast<char>('A' + data[at + 16] % 4));
        segments.push_back(std::move(segment));
    }
    tavro::meetings::offset_diarized_segments(segments, offset);
    std::set<std::string> labels;
    for (auto const& segment : segments) {
        FUZZ_CHECK(segment.end_ms >= segment.start_ms, "end before start");
        FUZZ_CHECK(segment.start_ms >= offset, "start before the window");
        if (segment.speaker) labels.insert(*segment.speaker);
    }
    auto const stored = stored_segments();
    auto const pairs = tavro::meetings::reconcile_speaker_labels(stored, segments);
    std::size_t at = 0;
    for (auto const& s : stored) {
        bool expected = false;
        for (auto const& d : segments)
            expected = expected || (d.speaker && overlaps(s.start_ms, s.end_ms, d.start_ms, d.end_ms));
        bool const labelled = at < pairs.size() && pairs[at].first == s.id;
        FUZZ_CHECK(labelled == expected, "stored " + s.id + " labelled " + std::to_string(labelled));
        if (labelled) {
            FUZZ_CHECK(labels.contains(pairs[at].second), "a label the reply never gave");
            ++at;
        }
    }
    FUZZ_CHECK(at == pairs.size(), "pairs out of the stored order");
    return 0;
}
