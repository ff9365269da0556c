#pragma once
// The pure half of the post-call relabelling: the windows a long recording is sent in, the
// window's offset put on the service's times, and the label each stored remote segment gets.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "meetings/audio_transcribe.hpp"
#include "meetings/meeting_records.hpp"

namespace tavro::meetings {

inline constexpr std::size_t kMinDiarizationSamples = 480'000;           // 30 s
inline constexpr std::size_t kMaxDiarizationWindowSamples = 11'520'000;  // 12 minutes

struct DiarizationWindow {
    std::size_t start = 0;
    std::size_t count = 0;
    std::int64_t offset_ms = 0;
    bool operator==(DiarizationWindow const&) const = default;
};

// Consecutive windows over `samples`, each full but the last.
std::vector<DiarizationWindow> plan_diarization_windows(std::size_t samples);

// Moves a window's segments to the recording's time line; the service's times can be anything,
// so the sum saturates rather than overflow.
void offset_diarized_segments(std::vector<DiarizedSegment>& segments, std::int64_t offset_ms);

// (stored segment id, label), in the stored segments' order.
using RelabelPair = std::pair<std::string, std::string>;
std::vector<RelabelPair> reconcile_speaker_labels(std::span<TranscriptSegment const> them,
                                                  std::span<DiarizedSegment const> diarized);

}  // namespace tavro::meetings
