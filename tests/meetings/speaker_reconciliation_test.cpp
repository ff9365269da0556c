// The window plan and the overlap choice of the post-call relabelling, as tables.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "meetings/speaker_reconciliation.hpp"

namespace tavro::meetings {
namespace {

// Sets only the id, the stream and the span; the other fields keep their defaults.
TranscriptSegment stored(std::string id, std::int64_t start, std::int64_t end) {
    TranscriptSegment s;
    s.id = std::move(id);
    s.speaker = Speaker::Them;
    s.start_ms = start;
    s.end_ms = end;
    return s;
}
// A label of nullopt stands for speech that was given no speaker.
DiarizedSegment said(std::optional<std::string> label, std::int64_t start, std::int64_t end) {
    return {.text = "x", .speaker = std::move(label), .start_ms = start, .end_ms = end};
}

TEST(DiarizationWindowsTest, Plans) {
    using W = DiarizationWindow;
    // A window is its first sample, its sample count and its start in milliseconds. At 16 samples
    // per millisecond, 11'520'000 samples give an offset of 720'000.
    struct Case {
        std::size_t samples;
        std::vector<W> windows;
    };
    // A recording of exactly one full window yields no empty second one.
    std::vector<Case> const cases{
        {0, {}},
        {480'000, {{0, 480'000, 0}}},
        {11'520'000, {{0, 11'520'000, 0}}},
        {12'000'000, {{0, 11'520'000, 0}, {11'520'000, 480'000, 720'000}}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(plan_diarization_windows(c.samples), c.windows) << c.samples;
    // Ninety minutes, the buffer's cap: eight windows, the last of 5,760,000 samples.
    auto const capped = plan_diarization_windows(kRemoteAudioLimit);
    // Seven full windows cover 80'640'000 samples, which is where the eighth starts.
    ASSERT_EQ(capped.size(), 8U);
    EXPECT_EQ(capped.back(), (W{80'640'000, 5'760'000, 5'040'000}));
}

TEST(DiarizationWindowsTest, TheOffsetSaturatesAtTheLimit) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // B already ends at the largest value, so a plain addition would overflow a signed integer.
    // The end is held at the limit instead.
    std::vector<DiarizedSegment> segments{said("A", 1'000, 2'000), said("B", 0, kMax)};
    offset_diarized_segments(segments, 720'000);
    EXPECT_EQ(segments[0].start_ms, 721'000);
    EXPECT_EQ(segments[0].end_ms, 722'000);
    EXPECT_EQ(segments[1].end_ms, kMax);
}

TEST(SpeakerLabelsTest, TheLargestOverlapWins) {
    struct Case {
        std::string name;
        std::vector<DiarizedSegment> diarized;
        std::optional<std::string> label;
    };
    // Only the part inside 1'000 to 3'000 counts, summed per label. In the first case A gets 500 +
    // 300 = 800 and B gets 1'000, though A spoke longer overall. In the last, "A" gets 500 + 200 =
    // 700 against 600 for "a"; the two are never added together.
    std::vector<Case> const cases{
        {"larger total", {said("A", 0, 1'500), said("B", 1'500, 2'500), said("A", 2'500, 2'800)}, "B"},
        {"equal totals: earlier start", {said("B", 2'000, 2'500), said("A", 1'000, 1'500)}, "A"},
        {"equal in both: the later candidate", {said("A", 1'000, 1'500), said("B", 1'000, 1'500)}, "B"},
        {"touching spans count nothing", {said("A", 0, 1'000), said("B", 3'000, 4'000)}, std::nullopt},
        {"no label counts nothing", {said(std::nullopt, 1'000, 3'000)}, std::nullopt},
        {"labels compare byte-wise", {said("a", 1'000, 1'600), said("A", 1'000, 1'500), said("A", 2'000, 2'200)}, "A"},
    };
    std::vector<TranscriptSegment> const them{stored("s1", 1'000, 3'000)};
    for (auto const& c : cases) {
        auto const pairs = reconcile_speaker_labels(them, c.diarized);
        // Without a winner there is no pair at all, not a pair with an empty label.
        if (!c.label) {
            EXPECT_TRUE(pairs.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(pairs.size(), 1U) << c.name;
        EXPECT_EQ(pairs[0], (RelabelPair{"s1", *c.label})) << c.name;
    }
    EXPECT_TRUE(reconcile_speaker_labels({}, std::vector<DiarizedSegment>{said("A", 0, 1)}).empty());
}

}  // namespace
}  // namespace tavro::meetings
