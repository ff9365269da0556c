// The stop's verdict as one table, and the two diagnostics records: compact, keys ascending at
// every depth, nulls written, the one back-end id.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "meetings/capture_diagnostics.hpp"

namespace tavro::meetings {
namespace {

using nlohmann::json;

// Keys in the order the text writes them.
std::vector<std::string> keys_in_text_order(std::string const& text) {
    std::vector<std::string> out;
    // The ordered type is needed because a plain json object would sort the keys and hide a wrong
    // order. Only the top level is listed.
    auto const parsed = nlohmann::ordered_json::parse(text);
    for (auto const& [key, value] : parsed.items())
        out.push_back(key);
    return out;
}

// Starts from a capture in which audio, speech and chunks all arrived, which on its own reaches
// the last two rows of the table. The change then spoils just the fields a case is about.
CaptureStopSummary captured(std::function<void(CaptureStopSummary&)> const& change) {
    CaptureStopSummary s;
    s.had_capture = true;
    s.frames = 100;
    s.speech_frames = 10;
    s.chunks = 2;
    change(s);
    return s;
}

TEST(StopVerdictTest, TheFirstMatchingRowDecides) {
    struct Row {
        int row;
        CaptureStopSummary summary;
        std::uint64_t persisted;
        std::uint64_t text;
        // Empty means that no failure is expected.
        std::optional<std::string> reason_start;
    };
    // Leaves had_capture at its default, so only the dropped frames and the two segment counts can
    // matter.
    auto const no_capture = [](std::uint64_t dropped) {
        CaptureStopSummary s;
        s.dropped_push_frames = dropped;
        s.frames = 50;  // not consulted without a capture
        return s;
    };
    // The rows overlap, so the order of the checks is part of what is tested. Row 1 also has
    // dropped frames, but its one text segment wins. Row 4 has a dropped frame like row 5, but the
    // accepted one decides. Row 3 still fails with two segments persisted, because none has text.
    // Rows 9 and 10 differ only in the transcription error.
    std::vector<Row> const rows{
        {1, no_capture(3), 4, 1, std::nullopt},
        {2, no_capture(3), 0, 0, "Audio frames reached Tavro, but Meeting capture had no active stream"},
        {3, no_capture(0), 2, 0, "Meeting capture was no longer active when Stop was pressed."},
        {4, captured([](auto& s) { s.frames = 0, s.accepted_push_frames = 1, s.dropped_push_frames = 1; }), 0, 0,
         "Audio frames reached Meeting capture, but the transcription worker did not process them."},
        {5, captured([](auto& s) { s.frames = 0, s.dropped_push_frames = 1; }), 0, 0,
         "Audio frames reached Tavro, but were dropped before transcription."},
        {6, captured([](auto& s) { s.frames = 0; }), 0, 0, "No audio reached Meeting capture."},
        {7, captured([](auto& s) { s.speech_frames = 0; }), 0, 0,
         "Audio reached Meeting capture, but no speech was detected."},
        {8, captured([](auto& s) { s.chunks = 0; }), 0, 0,
         "Audio reached Meeting capture, but it was too short or quiet to transcribe."},
        {9, captured([](auto& s) { s.transcription_error = "whisper http 503"; }), 3, 0,
         "Audio reached transcription, but the speech-to-text service kept returning an error (whisper http 503). "
         "This is a service-side problem"},
        {10, captured([](auto&) {}), 3, 0, "Audio reached transcription, but no words were transcribed."},
        {11, captured([](auto&) {}), 0, 0, "Audio reached transcription, but no transcript segments were saved."},
    };
    for (auto const& r : rows) {
        // The persisted segments go before those with text; both are plain counts, so swapping
        // them would compile and change the verdicts.
        auto const reason = stop_capture_failure_reason(r.summary, r.persisted, r.text);
        if (!r.reason_start) {
            EXPECT_FALSE(reason) << "row " << r.row;
            continue;
        }
        // Stops the test before an empty optional is read on the next line.
        ASSERT_TRUE(reason) << "row " << r.row;
        // Only the opening is compared, so advice that follows it in the full text is not pinned
        // here.
        EXPECT_TRUE(reason->starts_with(*r.reason_start)) << "row " << r.row << ": " << *reason;
    }
}

TEST(CaptureDiagnosticsTest, TheStartRecordHasItsEightKeysInOrder) {
    // A hand-set clock makes updatedAt predictable, so the whole text can be compared byte for
    // byte.
    ManualClock clock(1'700'000'000'123);
    auto const started = capture_start_diagnostics_json(true, std::nullopt, clock);
    EXPECT_EQ(
        started,
        R"({"apmRequired":true,"backend":"pulseaudio","error":null,"nativeMicRequired":true,)"
        R"("phase":"started","rendererPushPath":"disabled","schema":"meeting_capture_v2","updatedAt":1700000000123})");
    // The quote and the line break must be escaped when written; parsing the record gives back the
    // same text.
    auto const refused = json::parse(capture_start_diagnostics_json(false, "a \"quoted\"\nline", clock));
    EXPECT_EQ(refused.at("phase"), "start_failed");
    EXPECT_EQ(refused.at("error"), "a \"quoted\"\nline");
    // A clock before 1970 gives a negative time, which is written as 0.
    ManualClock before_1970(-5);
    EXPECT_EQ(json::parse(capture_start_diagnostics_json(true, std::nullopt, before_1970)).at("updatedAt"), 0);
}

TEST(CaptureDiagnosticsTest, TheStopRecordHas29KeysAscendingAtEveryDepth) {
    CaptureStopSummary summary;
    summary.apm.last_error = "late";
    auto const text = capture_stop_diagnostics_json(summary, 2, 1, std::nullopt);
    // No space anywhere shows the compact form. This works only because no value in this record
    // holds a space, so a failure reason passed in here would break the check.
    EXPECT_EQ(text.find(' '), std::string::npos);
    auto const keys = keys_in_text_order(text);
    ASSERT_EQ(keys.size(), 29U);
    // Compares by byte value, so capitals sort before small letters in the camel-case keys.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "acceptedPushFrameCount");
    EXPECT_EQ(keys.back(), "updatedAt");
    auto const parsed = nlohmann::ordered_json::parse(text);
    // Reading with at throws when the key is missing, so this also proves that an absent reason is
    // written as null and not left out.
    EXPECT_TRUE(parsed.at("failureReason").is_null());
    EXPECT_TRUE(parsed.at("transcriptionError").is_null());
    EXPECT_EQ(parsed.at("phase"), "stopped");
    EXPECT_EQ(parsed.at("backend"), "pulseaudio");
    std::vector<std::string> apm_keys;
    for (auto const& [key, value] : parsed.at("apm").items())
        apm_keys.push_back(key);
    // Inside the stop record the processor's fields are sorted too, although its own record begins
    // with initialized.
    EXPECT_EQ(apm_keys, (std::vector<std::string>{"active", "captureFrameCount", "echoCancellerEnabled", "initialized",
                                                  "lastError", "processedSampleCount", "renderFrameCount"}));
}

TEST(CaptureDiagnosticsTest, TheOutcomeHasItsKeysInDeclaredOrder) {
    CaptureStopSummary summary;
    // The outcome does not build the diagnostics itself: the finished text and the failure reason
    // are handed in.
    auto const outcome = stop_meeting_capture_outcome(summary, 0, 0, R"({"phase":"stopped"})", "why");
    std::vector<std::string> keys;
    for (auto const& [key, value] : outcome.items())
        keys.push_back(key);
    // Comparing the whole list catches a missing, added or moved key. The order is the declared
    // one, not the alphabetical one of the stop record.
    EXPECT_EQ(keys, (std::vector<std::string>{"hadCapture",
                                              "nativeMicReady",
                                              "nativeMicDisconnectCount",
                                              "systemAudioReady",
                                              "apmReady",
                                              "apmActive",
                                              "nativeMicFrameCount",
                                              "systemAudioFrameCount",
                                              "levelEventCount",
                                              "pushFrameCount",
                                              "acceptedPushFrameCount",
                                              "droppedPushFrameCount",
                                              "droppedPushSampleCount",
                                              "frameCount",
                                              "sampleCount",
                                              "speechFrameCount",
                                              "chunkCount",
                                              "emittedSegmentCount",
                                              "emittedGapCount",
                                              "persistedSegmentCount",
                                              "persistedTextSegmentCount",
                                              "apm",
                                              "captureDiagnosticsJson",
                                              "failureReason",
                                              "transcriptionError"}));
    // The diagnostics stay a string inside the outcome, so a reader has to parse them a second
    // time.
    EXPECT_TRUE(outcome.at("captureDiagnosticsJson").is_string());
    EXPECT_EQ(outcome.at("apm").begin().key(), "initialized");  // the record's own order
    // The summary never had an error set, and the key is still present with null.
    EXPECT_TRUE(outcome.at("transcriptionError").is_null());
}

}  // namespace
}  // namespace tavro::meetings
