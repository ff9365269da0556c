/*
 * Turns stored segments into a readable transcript, one "name: text" line per usable segment in
 * time order. A name comes from the user's speaker assignments when one matches, else from the
 * stream's default name joined with a cleaned-up stored label. The merge of two streams and the
 * assembly share one ordering rule, start time, then seq, then the local stream first, so a change
 * to one sort must be made to the other. Text and label views borrow from the inputs and are used
 * only within the call.
 */
#include "meetings/transcript_assembly.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace tavro::meetings {

namespace {

constexpr std::string_view kMiddleDotSeparator = " \u00B7 ";
constexpr std::size_t kPrefixScalars = 8;

std::string_view default_name(Speaker speaker) { return speaker == Speaker::Me ? "Me" : "Them"; }
std::string_view channel_key(Speaker speaker) { return speaker == Speaker::Me ? "me" : "them"; }

// The display name of an assignment, or none when it is blank (which ends the search all the same).
std::optional<std::string> assigned_name(MeetingSpeakerAssignment const* assignment) {
    if (assignment == nullptr) return std::nullopt;
    std::string name = unicode::trim(assignment->display_name);
    if (name.empty()) return std::nullopt;
    return name;
}

// Searches from the narrowest assignment to the widest: this segment, its label across the
// meeting, then its whole channel. A remote segment labelled "A" takes the meeting's assignment
// for "A" if there is one, else the one for "them". Within a step the first match in the span's
// order wins.
MeetingSpeakerAssignment const* find_assignment(TranscriptSegment const& segment,
                                                std::span<MeetingSpeakerAssignment const> assignments) {
    for (auto const& assignment : assignments) {
        if (assignment.scope == SpeakerAssignmentScope::Segment && assignment.segment_id &&
            *assignment.segment_id == segment.id)
            return &assignment;
    }
    std::optional<std::string> label;
    // The label is trimmed, but then compared exactly with the stored key, so case counts. A blank
    // label is treated as none and goes straight to the channel key.
    if (segment.speaker_label && !unicode::is_blank(*segment.speaker_label))
        label = unicode::trim(*segment.speaker_label);
    SpeakerSource const key_source = label ? SpeakerSource::Diarization : SpeakerSource::Channel;
    std::string_view const key = label ? std::string_view(*label) : channel_key(segment.speaker);
    for (auto const& assignment : assignments) {
        if (assignment.scope == SpeakerAssignmentScope::Meeting && assignment.source == key_source &&
            assignment.source_key == key)
            return &assignment;
    }
    // Without a label the channel key was already tried in the loop above, so a second pass could
    // find nothing.
    if (key_source != SpeakerSource::Diarization) return nullptr;
    for (auto const& assignment : assignments) {
        if (assignment.scope == SpeakerAssignmentScope::Meeting && assignment.source == SpeakerSource::Channel &&
            assignment.source_key == channel_key(segment.speaker))
            return &assignment;
    }
    return nullptr;
}

// Drops the first `count` scalars whole, so no character is ever split.
std::string drop_scalars(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t i = 0; i < count && offset < text.size(); ++i)
        unicode::next_scalar(text, offset);
    return std::string(text.substr(offset));
}

std::size_t non_white_space_scalars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        if (!unicode::is_white_space(unicode::next_scalar(text, offset))) ++count;
    }
    return count;
}

std::string default_with_label(TranscriptSegment const& segment) {
    std::string name(default_name(segment.speaker));
    if (!segment.speaker_label) return name;
    std::string const label = unicode::trim(*segment.speaker_label);
    // A label that only repeats a channel name adds nothing, and the segment's own stream decides:
    // a local segment labelled "them" still shows as "Me".
    if (label.empty() || ascii_iequals(label, "me") || ascii_iequals(label, "them")) return name;

    std::string const lower = unicode::to_lower(label);
    std::string cleaned = label;
    bool const prefixed =
        lower.size() >= kPrefixScalars &&
        (lower.starts_with("speaker_") || lower.starts_with("speaker-") || lower.starts_with("speaker "));
    // The prefix is matched on the lowered copy but cut from the original. Counting scalars rather
    // than bytes matters because lowering can change a letter's byte length.
    if (prefixed) cleaned = drop_scalars(label, kPrefixScalars);
    std::ranges::replace(cleaned, '-', ' ');
    std::ranges::replace(cleaned, '_', ' ');
    cleaned = unicode::trim(cleaned);
    if (cleaned.empty()) return name;

    // Short labels and those that began with "speaker" get the word in front: "speaker_2" on the
    // remote stream shows as "Them · Speaker 2", "Bo" as "Them · Speaker Bo", while "Alice" stays
    // "Them · Alice".
    std::string shown = non_white_space_scalars(cleaned) < 4 || lower.starts_with("speaker") ? "Speaker " + cleaned
                                                                                             : std::move(cleaned);
    return name + std::string(kMiddleDotSeparator) + shown;
}

bool ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// unicode::trim's text as a view when the ends it leaves are ASCII (the common case), else
// unicode::trim's own copy in `spare`.
std::string_view trimmed_text(std::string_view text, std::string& spare) {
    while (!text.empty() && ascii_white_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && ascii_white_space(text.back()))
        text.remove_suffix(1);
    // White space outside ASCII is encoded in UTF-8 with bytes from 0x80 up, so two ASCII ends
    // prove there is none left to trim. A text that starts with a no-break space takes the slower
    // path below.
    if (text.empty() ||
        (static_cast<unsigned char>(text.front()) < 0x80 && static_cast<unsigned char>(text.back()) < 0x80))
        return text;
    spare = unicode::trim(text);
    // This view points into `spare`, so it holds only until the next call that uses the same
    // string.
    return spare;
}

}  // namespace

std::vector<TranscriptSegment> merge_segments(std::vector<TranscriptSegment> me, std::vector<TranscriptSegment> them) {
    std::vector<TranscriptSegment> all;
    all.reserve(me.size() + them.size());
    std::ranges::move(me, std::back_inserter(all));
    std::ranges::move(them, std::back_inserter(all));
    // A stable sort keeps the position order (the "me" list first) among equal keys.
    std::ranges::stable_sort(all, [](TranscriptSegment const& a, TranscriptSegment const& b) {
        if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
        return a.seq < b.seq;
    });
    // Renumbering has to wait for the sort, which reads the old seq to break ties. If both streams
    // hold a segment with start 0 and seq 0, the local one becomes 0 and the remote one 1.
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i].seq = static_cast<std::int64_t>(i);
    return all;
}

std::string resolved_transcript_speaker_label(TranscriptSegment const& segment,
                                              std::span<MeetingSpeakerAssignment const> assignments) {
    // An assigned name stands alone, without the "Me" or "Them" in front that a stored label gets.
    if (auto name = assigned_name(find_assignment(segment, assignments))) return std::move(*name);
    return default_with_label(segment);
}

std::string assemble_transcript(std::vector<TranscriptSegment> const& segments,
                                std::span<MeetingSpeakerAssignment const> assignments) {
    // merge_segments' order over pointers (the "me" stream first, then a stable sort), so no
    // segment is moved or copied on the way.
    std::vector<TranscriptSegment const*> order;
    order.reserve(segments.size());
    for (auto const& segment : segments) {
        if (segment.speaker == Speaker::Me) order.push_back(&segment);
    }
    for (auto const& segment : segments) {
        if (segment.speaker != Speaker::Me) order.push_back(&segment);
    }
    std::ranges::stable_sort(order, [](TranscriptSegment const* a, TranscriptSegment const* b) {
        if (a->start_ms != b->start_ms) return a->start_ms < b->start_ms;
        return a->seq < b->seq;
    });
    // Without a segment assignment of its own, a segment's label depends on its stream and stored
    // label alone: a long meeting has a handful of those, so each is resolved once.
    std::unordered_set<std::string_view> named_segments;
    // These segments must bypass the cache below: a name given to one segment would otherwise be
    // reused for every segment with the same stream and label.
    for (auto const& assignment : assignments) {
        if (assignment.scope == SpeakerAssignmentScope::Segment && assignment.segment_id)
            named_segments.insert(*assignment.segment_id);
    }
    // The key holds the label as stored, untrimmed, so "A" and " A" take two entries that resolve
    // to the same name.
    std::map<std::pair<Speaker, std::optional<std::string_view>>, std::string> resolved;
    std::size_t text_bytes = 0;
    for (auto const* segment : order)
        text_bytes += segment->text.size() + 1;
    std::string transcript;
    // An estimate: text and newline, plus 16 bytes a segment for the name and ": ". Longer names
    // only make the string grow.
    transcript.reserve(text_bytes + order.size() * 16);
    std::string spare;
    bool first = true;
    for (auto const* segment : order) {
        if (segment->status != SegmentStatus::Ok) continue;
        std::string_view const text = trimmed_text(segment->text, spare);
        if (text.empty()) continue;
        // The separator is written only once a segment has passed both checks, so skipped ones
        // leave no blank line and the transcript neither starts nor ends with a separator.
        if (!first) transcript += '\n';
        first = false;
        if (!named_segments.empty() && named_segments.contains(segment->id)) {
            transcript += resolved_transcript_speaker_label(*segment, assignments);
        } else {
            // The views point into `segments`, which outlives the map.
            auto key = std::make_pair(segment->speaker, segment->speaker_label
                                                            ? std::optional<std::string_view>(*segment->speaker_label)
                                                            : std::nullopt);
            auto found = resolved.find(key);
            if (found == resolved.end())
                found = resolved.emplace(key, resolved_transcript_speaker_label(*segment, assignments)).first;
            transcript += found->second;
        }
        transcript += ": ";
        // `text` may point into `spare`, so it is copied out before the next round overwrites
        // that. Line breaks inside the text are kept.
        transcript += text;
    }
    return transcript;
}

}  // namespace tavro::meetings
