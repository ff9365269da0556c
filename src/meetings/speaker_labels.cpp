/*
 * Puts a long recording's diarized speech on one time line and picks a speaker label for stored
 * segments. The recording is cut into windows, each window's results are shifted by its start, and
 * the shifted spans are then matched by overlap against the stored segments. Both sides must count
 * milliseconds from the same zero by then, or the overlaps mean nothing. No state is kept between
 * calls.
 */
#include "meetings/speaker_labels.hpp"

#include <algorithm>
#include <limits>

namespace tavro::meetings {

namespace {

// Multiplying before dividing keeps parts of a second: 24,000 samples give 1,500 ms. A rest below
// one millisecond is dropped.
std::int64_t samples_to_ms(std::size_t samples) { return static_cast<std::int64_t>(samples) * 1000 / 16'000; }

// A sum can overflow only when both terms share a sign, so the sign of b alone tells which limit
// was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

struct Candidate {
    std::string const* label = nullptr;
    std::int64_t total = 0;
    std::int64_t earliest = 0;
};

}  // namespace

std::vector<DiarizationWindow> plan_diarization_windows(std::size_t samples) {
    std::vector<DiarizationWindow> out;
    for (std::size_t start = 0; start < samples;) {
        // The count is at least 1 here, so the loop advances: 12,000,000 samples give 11,520,000
        // at 0 ms and 480,000 at 720,000 ms.
        std::size_t const count = std::min(samples - start, kMaxDiarizationWindowSamples);
        out.push_back({.start = start, .count = count, .offset_ms = samples_to_ms(start)});
        start += count;
    }
    return out;
}

void offset_diarized_segments(std::vector<DiarizedSegment>& segments, std::int64_t offset_ms) {
    for (auto& segment : segments) {
        segment.start_ms = saturating_add(segment.start_ms, offset_ms);
        segment.end_ms = saturating_add(segment.end_ms, offset_ms);
    }
}

std::vector<RelabelPair> reconcile_speaker_labels(std::span<TranscriptSegment const> them,
                                                  std::span<DiarizedSegment const> diarized) {
    std::vector<RelabelPair> out;
    if (them.empty() || diarized.empty()) return out;
    for (auto const& stored : them) {
        // Overlap is summed per label, not per span. For a stored 1000-5000, A at 0-2000 and
        // 3000-3500 totals 1500 and beats B at 2000-3000 with 1000.
        std::vector<Candidate> candidates;
        for (auto const& d : diarized) {
            if (!d.speaker) continue;
            // Stored rows may come from another device and service times from anywhere: no
            // difference or total may overflow.
            std::int64_t const end = std::min(stored.end_ms, d.end_ms);
            std::int64_t const start = std::max(stored.start_ms, d.start_ms);
            if (end <= start) continue;  // touching spans do not count
            std::int64_t overlap = 0;
            if (__builtin_sub_overflow(end, start, &overlap)) overlap = std::numeric_limits<std::int64_t>::max();
            if (overlap <= 0) continue;
            auto found = std::find_if(candidates.begin(), candidates.end(),
                                      [&](Candidate const& c) { return *c.label == *d.speaker; });
            if (found != candidates.end()) {
                found->total = saturating_add(found->total, overlap);
                found->earliest = std::min(found->earliest, d.start_ms);
            } else {
                // The label is a pointer into `diarized`, which outlives the candidates; the
                // string is copied only for the winner.
                candidates.push_back({.label = &*d.speaker, .total = overlap, .earliest = d.start_ms});
            }
        }
        // A segment no labelled span overlaps gets no pair, so the caller leaves its row alone.
        if (candidates.empty()) continue;
        Candidate const* best = &candidates.front();
        for (auto const& c : candidates) {
            // Larger total, then earlier start; on a full tie the later candidate.
            if (c.total > best->total || (c.total == best->total && c.earliest <= best->earliest)) best = &c;
        }
        out.emplace_back(stored.id, *best->label);
    }
    return out;
}

}  // namespace tavro::meetings
