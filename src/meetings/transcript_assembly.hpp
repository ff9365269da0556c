#pragma once
// A meeting's two speaker streams and its speaker assignments turned into one plain transcript,
// one "{label}: {text}" line per utterance in time order. Pure; never fails.
#include <span>
#include <string>
#include <vector>

#include "meetings/meeting_records.hpp"

namespace tavro::meetings {

// Every segment once, stably ordered by start_ms, then seq, then position (the "me" list first),
// with seq rewritten to the index in the result. Nothing is joined, dropped or clipped.
std::vector<TranscriptSegment> merge_segments(std::vector<TranscriptSegment> me, std::vector<TranscriptSegment> them);

// The name shown for a segment: its segment assignment, else the meeting assignment of its
// diarization label (byte for byte) or its stream, else the stream's default name ("Me", "Them"),
// with a cleaned-up diarization label beside it ("Them · Speaker 00"). The first matching
// assignment in list order wins; a blank display name ends the search.
std::string resolved_transcript_speaker_label(TranscriptSegment const& segment,
                                              std::span<MeetingSpeakerAssignment const> assignments);

// The lines of the "ok" segments with text, trimmed, joined by line feeds.
std::string assemble_transcript(std::vector<TranscriptSegment> const& segments,
                                std::span<MeetingSpeakerAssignment const> assignments);

}  // namespace tavro::meetings
