// A capture over WAV sources, through the page's commands and the registry itself: one capture
// per meeting, the stop's counters, outcome and records, a worker stuck in an unanswered
// speech-to-text request detached, dropped-frame logging, the rollback of a start whose row
// update fails, injection into a capture with system audio, the one kept remote buffer, and the
// post-call relabelling against a scripted diarized reply.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "meetings/capture_fixture.hpp"
#include "meetings/e2e_capture_injection.hpp"
#include "meetings/speaker_reconciliation.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"

namespace tavro::meetings::test {
namespace {

using support::Reply;
using support::VendorStandIn;
using WhisperMode = VendorStandIn::WhisperMode;

// The test reads this list by position, so the parameter is an ordered_json: it keeps the keys as
// they were written, while plain nlohmann::json would sort them.
std::vector<std::string> keys_of(nlohmann::ordered_json const& object) {
    std::vector<std::string> out;
    for (auto const& [key, value] : object.items())
        out.push_back(key);
    return out;
}

// Polls every 10 ms for at most 20 s and reports nothing on a timeout, so a condition that never
// came true shows up only in the expectations that follow the call.
void wait_until(std::function<bool()> const& ready) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Walks one meeting through two starts, a stop, a second start, pause and resume, and last a stop
// taken apart by hand. The steps build on one another: mic_opens() is a running total, so a start
// added anywhere shifts the later counts.
TEST_F(CaptureTest, TwoStartsKeepOneCaptureAndTheStopCountsIt) {
    // 1,000 ms of tone and 800 ms of quiet come to 28,800 samples at 16 per millisecond, or 90
    // frames of 320. The quiet after the tone lets it end as one chunk.
    Samples const mic = joined({tone(1'000), quiet(800)});
    open({.mic = mic, .system = std::nullopt, .real_pace = false, .mic_health = true});
    auto const id = create();
    tavro::test::LogCapture logs;
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    EXPECT_EQ(sources->mic_opens(), 1U);
    // Both starts answer null, so this log line and the single microphone opening are what show
    // that the second one did nothing.
    EXPECT_EQ(logs.lines_containing("capture start ignored; slot already occupied for " + id).size(), 1U);
    EXPECT_EQ(meeting(id).at("status"), "capturing");
    EXPECT_EQ(json::parse(meeting(id).at("captureDiagnosticsJson").get<std::string>()).at("phase"), "started");
    EXPECT_EQ(resolve("is_meeting_capture_active", {{"meetingId", id}}), true);
    sources->wait_until_fed();
    wait_until([&] { return vendor->whisper_requests().size() >= 1; });

    // Uses call() for the raw JSON text, because the order of the keys is checked below and a
    // parse into plain json would lose it.
    auto const answer = call("stop_meeting_capture", {{"meetingId", id}});
    ASSERT_TRUE(answer.resolved()) << answer.json;
    auto const outcome = nlohmann::ordered_json::parse(answer.json);
    // Pins the size of the answer the page receives: a field added to or removed from the outcome
    // has to change this number too. The stored record is pinned separately, at 29.
    ASSERT_EQ(keys_of(outcome).size(), 25U);
    EXPECT_EQ(keys_of(outcome).front(), "hadCapture");
    EXPECT_EQ(outcome.at("hadCapture"), true);
    EXPECT_EQ(outcome.at("nativeMicReady"), true);  // read before the stop closes the microphone
    EXPECT_EQ(outcome.at("systemAudioReady"), false);
    EXPECT_EQ(outcome.at("apmReady"), true);
    // 28,800 / 320 = 90: frames are counted whether they hold speech or quiet.
    EXPECT_EQ(outcome.at("nativeMicFrameCount"), mic.size() / 320);
    EXPECT_EQ(outcome.at("sampleCount"), mic.size());
    EXPECT_GT(outcome.at("speechFrameCount").get<std::uint64_t>(), 0U);
    EXPECT_EQ(outcome.at("chunkCount"), 1);
    EXPECT_EQ(outcome.at("persistedTextSegmentCount"), 1);
    EXPECT_TRUE(outcome.at("failureReason").is_null());
    EXPECT_EQ(outcome.at("apm").begin().key(), "initialized");
    auto const stored = meeting(id);
    EXPECT_EQ(stored.at("status"), "transcribing");
    // The row and the answer carry the same text, so the page and a later reader of the meeting
    // see one account of the stop.
    EXPECT_EQ(stored.at("captureDiagnosticsJson"), outcome.at("captureDiagnosticsJson"));
    // The diagnostics are JSON kept as a string inside the row, hence a second parse.
    auto const record = nlohmann::ordered_json::parse(stored.at("captureDiagnosticsJson").get<std::string>());
    EXPECT_EQ(keys_of(record).size(), 29U);
    EXPECT_EQ(record.at("phase"), "stopped");
    EXPECT_EQ(logs.lines_containing("capture stop summary for " + id).size(), 1U);
    EXPECT_EQ(resolve("is_meeting_capture_active", {{"meetingId", id}}), false);
    // The mic source's stop is the only one; a new start opens it again.
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    // The total is two for the whole test: one opening for the first pair of starts and one for
    // this start after the stop.
    EXPECT_EQ(sources->mic_opens(), 2U);
    EXPECT_EQ(resolve("pause_meeting_capture", {{"meetingId", id}}), true);
    EXPECT_EQ(resolve("is_meeting_capture_paused", {{"meetingId", id}}), true);
    EXPECT_EQ(resolve("resume_meeting_capture", {{"meetingId", id}}), true);
    EXPECT_EQ(resolve("is_meeting_capture_paused", {{"meetingId", id}}), false);
    // A stopping capture answers as none, whatever its flag.
    EXPECT_EQ(resolve("pause_meeting_capture", {{"meetingId", id}}), true);
    // begin_stop() and finish_stop() are the two ends of a stop. Between them the capture counts
    // as neither active nor paused, yet its slot stays taken, which is the state the next
    // expectations look at.
    auto stopping = registry->begin_stop(id);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(resolve("is_meeting_capture_paused", {{"meetingId", id}}), false);
    EXPECT_EQ(resolve("is_meeting_capture_active", {{"meetingId", id}}), false);
    EXPECT_TRUE(registry->start(app.handle(), id));  // ignored: the id is occupied
    EXPECT_EQ(sources->mic_opens(), 2U);
    // With the stop driven by hand, the test has to stop the microphone source itself before
    // finish_stop() closes the sequence.
    stopping->mic_source->stop();
    registry->finish_stop(id);
}

// Covers the drain limit of a stop: when the worker does not finish in time, the stop gives up on
// it, answers with what was counted so far and frees the meeting.
TEST_F(CaptureTest, AWorkerHeldInAnUnansweredRequestIsDetachedAndTheStopStillAnswers) {
    EXPECT_EQ(kCaptureStopLimit, std::chrono::seconds(5));
    open({.mic = joined({tone(1'000), quiet(800)}), .system = std::nullopt, .real_pace = false, .mic_health = false});
    // A held reply is never sent, so the worker cannot finish by itself within the stop's limit.
    vendor->queue_whisper_reply(WhisperMode::Text, Reply::hold());
    auto const id = create();
    tavro::test::LogCapture logs;
    ASSERT_TRUE(registry->start(app.handle(), id));
    sources->wait_until_fed();
    // Makes sure the worker is already inside its request, so that the 300 ms limit is spent on
    // the held reply and not on cutting the chunk.
    wait_until([&] { return vendor->whisper_attempts() >= 1; });
    auto const summary = app.run(registry->stop_with_timeout(id, std::chrono::milliseconds(300)));
    EXPECT_TRUE(summary.had_capture);
    // The chunk is counted although its transcription never came back, so this number can be
    // higher than the number of stored segments.
    EXPECT_EQ(summary.chunks, 1U);
    EXPECT_EQ(logs.lines_containing("capture worker drain timed out for " + id + "; detaching").size(), 1U);
    EXPECT_FALSE(registry->is_active(id));
}

// The start still succeeds without a profile and the audio is still cut into a chunk. The failure
// appears at transcription, before a request goes out, and the stop reports it.
TEST_F(CaptureTest, ASignedOutCaptureSendsNothingAndItsStopSaysSo) {
    open({.mic = joined({tone(1'000), quiet(800)}), .system = std::nullopt, .real_pace = false, .mic_health = false});
    // The profile is removed and the file saved before the start, so the capture is signed out
    // from its first chunk on.
    auto settings = must(app.handle().stores().open("settings.json"));
    (void)settings->remove("activeProfileId");
    must(settings->save());
    auto const id = create();
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    sources->wait_until_fed();
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_EQ(outcome.at("chunkCount"), 1);
    // Two texts for one cause: transcriptionError holds the error itself, failureReason the
    // sentence for the user.
    EXPECT_EQ(outcome.at("transcriptionError"), kSignedOutText);
    EXPECT_EQ(outcome.at("failureReason"), "You are signed out. Sign in, then start capture again.");
    EXPECT_EQ(meeting(id).at("status"), "failed");
    EXPECT_EQ(vendor->whisper_attempts(), 0U);
}

// Nothing is started here, so "m1" has no slot and each push is refused. That is enough to test
// the thinning of the log and the ingress counters.
TEST_F(CaptureTest, DroppedFramesAreLoggedForTheFirstFiveAndThenPowersOfTwo) {
    open({});
    tavro::test::LogCapture logs;
    for (int i = 0; i < 16; ++i)
        EXPECT_FALSE(registry->push_frame("m1", PcmFrame{.samples = Samples(10, 1)}, Speaker::Them));
    std::vector<std::string> counts;
    for (auto const& line : logs.lines_containing("capture frame dropped for m1; speaker=them reason=no_slot")) {
        // "dropped_frames=" is 15 characters long, so the number starts at at + 15 and runs to the
        // next space.
        auto const at = line.find("dropped_frames=");
        counts.push_back(line.substr(at + 15, line.find(' ', at) - at - 15));
    }
    // Drops 6, 7 and 9 to 15 leave no line, which keeps a long run of lost frames from flooding
    // the log while its growth stays visible.
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "4", "5", "8", "16"}));
    // 16 pushes, 0 accepted, 16 dropped, and 16 x 10 = 160 samples. Taking the summary also clears
    // it, so the second take finds zeros.
    EXPECT_EQ(registry->take_ingress_summary("m1"), (CaptureIngressSummary{16, 0, 16, 160}));
    EXPECT_EQ(registry->take_ingress_summary("m1"), CaptureIngressSummary{});
}

// A start opens the microphone before it updates the row. When the update fails, the capture has
// to be undone, the page gets the database's message, and no status event may announce a capture
// that does not run.
TEST_F(CaptureTest, AFailingRowUpdateStopsTheCaptureAgainAndEmitsNothing) {
    open({.mic = quiet(200), .system = std::nullopt, .real_pace = false, .mic_health = false});
    auto const id = create();
    // Installed after create(), so that just the start's update meets it. RAISE(ABORT) makes the
    // statement fail with this text, which the command then passes on.
    exec(
        "CREATE TRIGGER refuse_meeting_update BEFORE UPDATE ON meetings "
        "BEGIN SELECT RAISE(ABORT, 'row update refused'); END;");
    // Forgets the events of the creation, so the empty list below speaks for the failed start
    // alone.
    app.events().clear();
    EXPECT_EQ(reject("start_meeting_capture", {{"meetingId", id}}), "row update refused");
    // Shows that the failure came after the microphone was opened, so there really was something
    // to roll back.
    EXPECT_EQ(sources->mic_opens(), 1U);
    EXPECT_FALSE(registry->is_active(id));
    EXPECT_TRUE(app.events().events_named("meeting://status").empty());
    exec("DROP TRIGGER refuse_meeting_update;");
    // The refused update left the row as it was before the start.
    EXPECT_EQ(meeting(id).at("status"), "pending_capture");
}

TEST_F(CaptureTest, InjectionIntoACaptureWithSystemAudioCountsThreeFramesAndStoresTheMarker) {
    // Set for the length of the test, as both injections, the accepted one and the refused one,
    // need the command switched on.
    tavro::test::ScopedVariable enabled(kE2eInjectionVariable, "true");
    open({.mic = std::nullopt, .system = quiet(400), .real_pace = false, .mic_health = false});
    auto const id = create();
    tavro::test::LogCapture logs;
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    EXPECT_EQ(logs.lines_containing("native mic unavailable for " + id + "; continuing system-audio-only").size(), 1U);
    EXPECT_TRUE(resolve("e2e_inject_meeting_capture_audio", {{"meetingId", id}}).is_null());
    sources->wait_until_fed();
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    // Counts the injected frames alone: the 400 ms of system audio come from the source and do not
    // enter the push counters.
    EXPECT_EQ(outcome.at("pushFrameCount"), 3);
    EXPECT_EQ(outcome.at("acceptedPushFrameCount"), 3);
    EXPECT_EQ(outcome.at("droppedPushFrameCount"), 0);
    EXPECT_EQ(outcome.at("systemAudioReady"), true);
    EXPECT_EQ(outcome.at("nativeMicReady"), false);
    EXPECT_EQ(outcome.at("speechFrameCount"), 3);  // the tones; the quiet audio has none
    EXPECT_TRUE(outcome.at("failureReason").is_null());
    auto const stored = segments(id);
    // One row for the whole capture: the marker. Neither the tones nor the quiet audio added
    // another.
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].at("seq"), 10'000);
    EXPECT_EQ(stored[0].at("speaker"), "them");
    EXPECT_EQ(stored[0].at("text"), kE2eInjectedText);
    EXPECT_EQ(stored[0].at("endMs"), 1'200);
    // Stopped: the frames have nowhere to go.
    EXPECT_EQ(reject("e2e_inject_meeting_capture_audio", {{"meetingId", id}}),
              "Meeting capture is not active for e2e injection");
}

// One remote buffer is kept across all meetings, so a later stop replaces what an earlier one
// left, even when both captures ran side by side.
TEST_F(CaptureTest, OnlyTheLatestStoppedCapturesRemoteAudioIsKept) {
    open({.mic = std::nullopt, .system = quiet(200), .real_pace = false, .mic_health = false});
    auto const first = create();
    auto const second = create();
    ASSERT_TRUE(registry->start(app.handle(), first));
    ASSERT_TRUE(registry->start(app.handle(), second));
    sources->wait_until_fed();
    (void)app.run(registry->stop(first));
    (void)app.run(registry->stop(second));
    EXPECT_FALSE(registry->take_finished_them_audio(first));
    auto const kept = registry->take_finished_them_audio(second);
    ASSERT_TRUE(kept);
    // 200 ms x 16 samples = 3,200. Taking the buffer hands it over, so the next take for the same
    // meeting finds nothing.
    EXPECT_EQ(kept->size(), 3'200U);
    EXPECT_FALSE(registry->take_finished_them_audio(second));
}

TEST_F(CaptureTest, KeptRemoteAudioNobodyTakesIsDroppedAfterItsExpiry) {
    // Set before open(), and short enough for the test to see the expiry happen.
    registry_options.kept_audio_expiry = std::chrono::milliseconds(200);
    open({.mic = std::nullopt, .system = quiet(200), .real_pace = false, .mic_health = false});
    tavro::test::LogCapture logs;
    auto const id = create();
    ASSERT_TRUE(registry->start(app.handle(), id));
    sources->wait_until_fed();
    (void)app.run(registry->stop(id));
    // Waits for the log line instead of a fixed sleep, so the check below cannot run before the
    // buffer is gone.
    ASSERT_TRUE(logs.wait_for("remote audio of the last stop dropped"));
    EXPECT_FALSE(registry->take_finished_them_audio(id));
}

TEST_F(CaptureTest, TheStopWaitsForTheLastChunksSlowTranscription) {
    // The stop's wait is one chunk's own bound, far above an 8 s reply.
    EXPECT_GT(registry_options.transcriber.read_timeout_ms, 8'000);
    open({.mic = joined({tone(1'000), quiet(800)}), .system = std::nullopt, .real_pace = false, .mic_health = false});
    vendor->queue_whisper_reply(
        WhisperMode::Text, VendorStandIn::slow(Reply::json(200, R"({"text":"the tail"})"), std::chrono::seconds(8)));
    auto const id = create();
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    sources->wait_until_fed();
    // Sent without waiting for the reply. The tail is in the count only if the stop itself stays
    // until the slow answer has been stored.
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_TRUE(outcome.at("failureReason").is_null()) << outcome.dump();
    EXPECT_EQ(outcome.at("persistedTextSegmentCount"), 1);
    EXPECT_EQ(meeting(id).at("status"), "transcribing");
}

// The reply takes 1,500 ms and the stop waits 300 ms, so the stop answers first. The detached
// worker still finishes its request and stores the segment, which the summary can no longer count;
// the log line is what records it.
TEST_F(CaptureTest, ASegmentStoredAfterADetachedStopIsLoggedOnce) {
    open({.mic = joined({tone(1'000), quiet(800)}), .system = std::nullopt, .real_pace = false, .mic_health = false});
    vendor->queue_whisper_reply(WhisperMode::Text, VendorStandIn::slow(Reply::json(200, R"({"text":"late"})"),
                                                                       std::chrono::milliseconds(1'500)));
    auto const id = create();
    tavro::test::LogCapture logs;
    ASSERT_TRUE(registry->start(app.handle(), id));
    sources->wait_until_fed();
    wait_until([&] { return vendor->whisper_attempts() >= 1; });
    auto const summary = app.run(registry->stop_with_timeout(id, std::chrono::milliseconds(300)));
    EXPECT_EQ(summary.emitted_segments, 0U);
    ASSERT_TRUE(logs.wait_for("was stored after its stop answered"));
    EXPECT_EQ(logs.lines_containing("was stored after its stop answered").size(), 1U);
}

TEST_F(CaptureTest, ReconciliationLabelsOnlyTheRemoteRowsOnce) {
    // Exactly the 30 s the pass needs: two remote voices, then quiet.
    Samples const system = joined({tone(2'000, 300.0), quiet(1'000), tone(2'000, 500.0), quiet(25'000)});
    ASSERT_EQ(system.size(), kMinDiarizationSamples);
    // The two limits are set on either side of the window's 1,500 ms reply: with the chunk's 1,000
    // ms limit the pass would time out, with the window's 10,000 ms it succeeds.
    registry_options.transcriber.read_timeout_ms = 1'000;
    registry_options.transcriber.window_read_timeout_ms = 10'000;
    open(
        {.mic = joined({tone(1'500, 200.0), quiet(1'000)}), .system = system, .real_pace = false, .mic_health = false});
    auto const id = create();
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    sources->wait_until_fed();
    // Three tones, one from the microphone and two from the system audio, each make a request.
    wait_until([&] { return vendor->whisper_requests().size() >= 3; });
    // The capture is stopped before the diarized reply is queued, so none of its own requests can
    // use that reply up.
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_TRUE(outcome.at("failureReason").is_null());
    // The window's reply takes longer than a chunk may, not longer than a window may.
    vendor->queue_whisper_reply(
        WhisperMode::Diarized,
        VendorStandIn::slow(
            Reply::json(200, R"({"segments":[{"speaker":"A","start":0.0,"end":2.0,"text":"first voice"},)"
                             R"({"speaker":"B","start":3.0,"end":5.0,"text":"second voice"}]})"),
            std::chrono::milliseconds(1'500)));
    // Leaves the events of the capture out, so the count below is that of the reconciliation.
    app.events().clear();
    tavro::test::LogCapture logs;
    EXPECT_EQ(resolve("reconcile_meeting_speakers", {{"meetingId", id}}), 2);
    // A log line from the pass means something went wrong in it. Printing the line gives the cause
    // beside the wrong count.
    for (auto const& line : logs.lines_containing("post-call diarization"))
        ADD_FAILURE() << line;
    std::map<std::string, std::string> labels;
    for (auto const& segment : segments(id)) {
        // Microphone rows are known by their channel, so they keep that source and get no label.
        if (segment.at("speaker") == "me") {
            EXPECT_TRUE(segment.at("speakerLabel").is_null());
            EXPECT_EQ(segment.at("speakerSource"), "channel");
            continue;
        }
        EXPECT_EQ(segment.at("speakerSource"), "diarization");
        // Keyed by the whole second in which a row starts, so a chunk cut a little late still
        // matches: 3,040 ms gives "3".
        labels[std::to_string(segment.at("startMs").get<std::int64_t>() / 1000)] =
            segment.at("speakerLabel").get<std::string>();
    }
    // The row at 0 s lies in the reply's segment A (0 to 2 s), the row at 3 s in segment B (3 to 5
    // s).
    EXPECT_EQ(labels, (std::map<std::string, std::string>{{"0", "A"}, {"3", "B"}}));
    EXPECT_EQ(app.events().events_named("meeting://segments-updated").size(), 1U);
    // Running the pass again changes no row, and so sends no second event.
    EXPECT_EQ(resolve("reconcile_meeting_speakers", {{"meetingId", id}}), 0);
    EXPECT_EQ(app.events().events_named("meeting://segments-updated").size(), 1U);
}

}  // namespace
}  // namespace tavro::meetings::test
