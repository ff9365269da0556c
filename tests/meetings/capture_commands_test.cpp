// The capture commands in this build, where no source opens: a start is refused and recorded on
// the row, the questions answer false, injection is refused with its two texts, a later stop
// keeps the row, and bad arguments change nothing.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <fstream>

#include "core/source_checkout.hpp"

#include "meetings/capture_registry.hpp"
#include "meetings/e2e_capture_injection.hpp"
#include "meetings/meeting_fixture.hpp"
#include "meetings/meeting_lifecycle.hpp"
#include "support/scoped_variable.hpp"

namespace tavro::meetings::test {
namespace {

using ::testing::StartsWith;

// Compared as a whole, not by its start, with the command's error, the row's failureReason, the
// stored diagnostics and the shared wire file. A change of wording has to reach all of them.
constexpr char kRefusal[] =
    "native microphone capture unavailable: audio capture unsupported on this platform/build: native microphone "
    "capture is not compiled for this platform";

class PlatformCaptureTest : public MeetingTest {
protected:
    // The registry gets no capture sources here, which is why starts are refused. Both objects
    // must be in the shared states before the first command runs.
    PlatformCaptureTest() {
        must(states.put(std::make_shared<CaptureRegistry>()));
        must(states.put(std::make_shared<ManagedLifecycleController>()));
    }
    // Reads through the command and not the table, so the tests compare what a caller is given. It
    // asks as profile p1.
    json row(std::string const& id) { return resolve("get_meeting", {{"profileId", "p1"}, {"id", id}}); }
};

TEST_F(PlatformCaptureTest, StartIsRefusedAndRecordedOnTheRow) {
    auto const id = create();
    // Forgets what creating the meeting announced, so the count below covers the start alone.
    events.clear();
    EXPECT_EQ(reject("start_meeting_capture", {{"meetingId", id}}), kRefusal);
    auto const stored = row(id);
    EXPECT_EQ(stored.at("status"), "failed");
    EXPECT_EQ(stored.at("failureReason"), kRefusal);
    // The refusal closes the meeting at the same moment it updates the row.
    EXPECT_EQ(stored.at("endedAt"), stored.at("updatedAt"));
    // The diagnostics are kept in the row as JSON text, so they need a second parse.
    auto const diagnostics = json::parse(stored.at("captureDiagnosticsJson").get<std::string>());
    EXPECT_EQ(diagnostics.at("phase"), "start_failed");
    EXPECT_EQ(diagnostics.at("error"), kRefusal);
    auto const announced = events.events_named("meeting://status");
    // Has to stop the test on a mismatch, because the next line reads the first element.
    ASSERT_EQ(announced.size(), 1U);
    EXPECT_EQ(announced[0].payload_json().at("status"), "failed");
    // Nothing runs, so nothing can be paused or asked about.
    for (auto const* command : {"pause_meeting_capture", "resume_meeting_capture", "is_meeting_capture_paused",
                                "is_meeting_capture_active"}) {
        // These commands resolve with false when nothing is running; they do not reject.
        EXPECT_EQ(resolve(command, {{"meetingId", id}}), false) << command;
    }
}

TEST_F(PlatformCaptureTest, StopAfterARefusedStartKeepsTheRowAndAnswersTheStoredReason) {
    auto const id = create();
    (void)reject("start_meeting_capture", {{"meetingId", id}});
    // Taken after the refused start and compared as a whole later, so even a touched updatedAt
    // would show.
    auto const before = row(id);
    events.clear();
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_EQ(outcome.at("hadCapture"), false);
    // The reason already stored on the row wins over the text that a stop without a capture would
    // give, as in the next test.
    EXPECT_EQ(outcome.at("failureReason"), kRefusal);
    EXPECT_EQ(row(id), before);
    EXPECT_TRUE(events.events_named("meeting://status").empty());
}

TEST_F(PlatformCaptureTest, StopWithoutAnyCaptureFailsTheMeetingWithTheNoLongerActiveText) {
    auto const id = create();
    // No start came before this stop, so the row holds no earlier reason to answer with.
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_EQ(outcome.at("failureReason"),
              "Meeting capture was no longer active when Stop was pressed. Restart Tavro and start capture again.");
    EXPECT_EQ(row(id).at("status"), "failed");
    // Stored text wins over every counter: a second stop now leaves the meeting transcribing.
    append(id, 1, "me", "we ship friday");
    // The first stop left the row failed, and a stop keeps a failed row as it is. Setting the
    // status back by hand lets the second stop judge the meeting afresh, now with one text segment
    // stored.
    must(pool->with_connection([&](database::Db& db) {
        return db.execute_batch("UPDATE meetings SET status = 'capturing' WHERE id = '" + id + "'");
    }));
    EXPECT_TRUE(resolve("stop_meeting_capture", {{"meetingId", id}}).at("failureReason").is_null());
    EXPECT_EQ(row(id).at("status"), "transcribing");
}

TEST_F(PlatformCaptureTest, InjectionIsRefusedWithItsTwoTexts) {
    auto const id = create();
    struct Case {
        // No value means the variable is unset, which is a different case from set but empty. Both
        // leave injection disabled.
        std::optional<std::string> value;
        bool enabled;
    };
    // Only 1 and true in any of the listed letter cases switch it on. Spaces are not trimmed ("
    // true" and "1 " fail), and a longer word that begins with true does not count.
    std::vector<Case> const cases{{std::nullopt, false}, {"1", true},    {"true", true},  {"TRUE", true},
                                  {"True", true},        {"yes", false}, {"0", false},    {" true", false},
                                  {"1 ", false},         {"", false},    {"truee", false}};
    for (auto const& c : cases) {
        tavro::test::ScopedVariable variable(kE2eInjectionVariable, c.value);
        EXPECT_EQ(e2e_capture_injection_enabled(), c.enabled) << c.value.value_or("(unset)");
        // Switching injection on only moves the refusal to the next check: there is still no
        // active capture for this meeting.
        EXPECT_EQ(
            reject("e2e_inject_meeting_capture_audio", {{"meetingId", id}}),
            c.enabled ? "Meeting capture is not active for e2e injection" : "Meeting capture e2e injection is disabled")
            << c.value.value_or("(unset)");
    }
    // None of the refused calls above may leave a segment behind, whichever text they gave.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM transcript_segments"), 0);
}

TEST_F(PlatformCaptureTest, ProbeFramesAreThreeBoundedTonesStartingAtZero) {
    auto const frames = e2e_capture_probe_frames();
    for (auto const& frame : frames) {
        // 8000 samples are half a second at 16000 a second. The assertion stops the test before an
        // empty frame could be indexed.
        ASSERT_EQ(frame.samples.size(), 8'000U);
        EXPECT_EQ(frame.samples[0], 0);
        // The samples are widened to int before taking the absolute value, so -32768 would be
        // measured correctly too.
        for (auto const sample : frame.samples)
            ASSERT_LE(std::abs(static_cast<int>(sample)), 10'000);
    }
    // sin(1 × 440 × 2π / 16000) × 10000 = 1719.3…
    EXPECT_EQ(frames[0].samples[1], 1'719);
    // The first and last frames must differ, so the probe cannot be one tone repeated three times.
    EXPECT_NE(frames[0].samples, frames[2].samples);
}

// The page's tests answer their mocked calls from this file, so it must stay what the commands say.
nlohmann::ordered_json capture_wire() {
    std::ifstream in(source_checkout_dir() / "tests" / "support" / "meeting_capture_wire.json", std::ios::binary);
    return nlohmann::ordered_json::parse(in);
}

// Keys in order and JSON types, at every depth.
json shape(nlohmann::ordered_json const& value) {
    // Anything but an object is reduced to its type name, arrays included, so their elements are
    // not compared. {"a":1,"b":{"c":null}} becomes [["a","number"],["b",[["c","null"]]]]. Pairs in
    // an array keep the key order, which a plain json object would lose by sorting.
    if (!value.is_object()) return value.type_name();
    json out = json::array();
    for (auto const& item : value.items())
        out.push_back({item.key(), shape(item.value())});
    return out;
}

TEST_F(PlatformCaptureTest, TheSharedWireFixtureIsWhatTheCommandsAnswer) {
    auto const wire = capture_wire();
    EXPECT_EQ(wire.at("startMeetingCaptureRefusal"), kRefusal);
    auto const id = create();
    // Parsed into the ordered type from the raw answer, because the shape comparison depends on
    // the order in which the command wrote its keys.
    auto outcome = nlohmann::ordered_json::parse(call("stop_meeting_capture", {{"meetingId", id}}).json);
    EXPECT_EQ(shape(outcome), shape(wire.at("stopMeetingCaptureOutcome")));
    // The diagnostics differ only in their build time.
    auto diagnostics = json::parse(outcome.at("captureDiagnosticsJson").get<std::string>());
    auto expected = json::parse(wire.at("stopMeetingCaptureOutcome").at("captureDiagnosticsJson").get<std::string>());
    // The one field that changes from run to run is overwritten with the fixture's value, so
    // everything else can be compared exactly.
    diagnostics["updatedAt"] = expected["updatedAt"];
    EXPECT_EQ(diagnostics.dump(), expected.dump());
    // The diagnostics text has the time inside it and could not match as a string. It was compared
    // above, so it is removed from both sides.
    outcome.erase("captureDiagnosticsJson");
    auto fixture_outcome = wire.at("stopMeetingCaptureOutcome");
    fixture_outcome.erase("captureDiagnosticsJson");
    EXPECT_EQ(outcome, fixture_outcome);
    EXPECT_EQ(call("meeting_autodetect", json::object()).json, wire.at("meetingAutodetect").dump());
    // Works backwards: each recorded answer is rebuilt as the action it stands for, then written
    // out again and compared with the recording. A null answer stands for no action.
    for (auto const& answer : wire.at("lifecycleTickAnswers")) {
        std::optional<LifecycleAction> action;
        if (!answer.is_null()) {
            action = LifecycleAction{};
            if (answer.at("kind") == "stop_capture") {
                action->kind = LifecycleAction::Kind::StopCapture;
                auto const reason = answer.at("reason").get<std::string>();
                // Any reason other than the first two is taken as the calendar end. An unknown
                // reason in the fixture would therefore be written back as calendar_end and fail
                // the comparison.
                action->reason = reason == "app_released" ? StopReason::AppReleased
                                 : reason == "silence"    ? StopReason::Silence
                                                          : StopReason::CalendarEnd;
            } else if (answer.at("sourceApp").is_string()) {
                action->source_app = answer.at("sourceApp").get<std::string>();
            }
        }
        EXPECT_EQ(lifecycle_action_json(action).dump(), answer.dump());
    }
}

TEST_F(PlatformCaptureTest, BadArgumentsAreRefusedBeforeAnyWork) {
    auto const id = create();
    for (auto const* command :
         {"start_meeting_capture", "stop_meeting_capture", "pause_meeting_capture", "is_meeting_capture_active",
          "reconcile_meeting_speakers", "e2e_inject_meeting_capture_audio"}) {
        // A number in place of the id and a missing id must be refused with the same opening text,
        // which names both the argument and the command.
        EXPECT_THAT(reject(command, {{"meetingId", 5}}),
                    StartsWith(std::string("invalid args `meetingId` for command `") + command + "`"));
        EXPECT_THAT(reject(command, json::object()),
                    StartsWith(std::string("invalid args `meetingId` for command `") + command + "`"));
    }
    EXPECT_THAT(reject("meeting_lifecycle_note_capture_started", json::object()),
                StartsWith("invalid args `appReleaseStopEnabled`"));
    EXPECT_THAT(reject("meeting_lifecycle_tick", {{"calendarEndMs", "soon"}}),
                StartsWith("invalid args `calendarEndMs`"));
    // A start or a stop that got as far as the meeting would have marked it failed, so the
    // untouched status shows that the arguments were checked first.
    EXPECT_EQ(row(id).at("status"), "pending_capture");
}

TEST_F(PlatformCaptureTest, AnUnknownMeetingIsRefusedLikeAnyOtherAndNoRowAppears) {
    events.clear();
    // The text is the same as for a known meeting, so it tells the caller nothing about whether
    // the id exists.
    EXPECT_EQ(reject("start_meeting_capture", {{"meetingId", "no-such-meeting"}}), kRefusal);
    EXPECT_TRUE(events.events_named("meeting://status").empty());
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM meetings"), 0);
    // Recording the failure found no row to change, and it must not queue anything for sync
    // either.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox"), 0);
    // Another profile's meeting: the capture commands check no owner, the registry refuses it.
    auto const theirs = create("p2");
    EXPECT_EQ(reject("start_meeting_capture", {{"meetingId", theirs}}), kRefusal);
    EXPECT_EQ(resolve("reconcile_meeting_speakers", {{"meetingId", theirs}}), 0);
}

TEST_F(PlatformCaptureTest, TheTickAndTheDetectionAnswerNothing) {
    EXPECT_EQ(call("meeting_lifecycle_tick", json::object()).json, "null");
    auto const id = create();
    // A calendar end of 1 ms after 1970 is long past, yet the tick answers null, because the
    // controller has not been told of a running capture. The same end stops the meeting once the
    // note below is sent.
    EXPECT_EQ(call("meeting_lifecycle_tick", {{"activeMeetingId", id}, {"calendarEndMs", 1}}).json, "null");
    EXPECT_EQ(call("meeting_autodetect", json::object()).json, R"({"detected":false,"sourceApp":null})");
    EXPECT_EQ(call("meeting_lifecycle_note_capture_started", {{"appReleaseStopEnabled", false}}).json, "null");
    // Capturing now, with a calendar end far in the past: the first tick stops it.
    EXPECT_EQ(call("meeting_lifecycle_tick", {{"calendarEndMs", 1}}).json,
              R"({"kind":"stop_capture","reason":"calendar_end"})");
    // The stop and the failed start are both accepted here without a new start between them.
    EXPECT_EQ(call("meeting_lifecycle_note_manual_stop", json::object()).json, "null");
    EXPECT_EQ(call("meeting_lifecycle_note_start_failed", json::object()).json, "null");
}

TEST_F(PlatformCaptureTest, APoisonedControllerLockFailsTheTickAndTheNotes) {
    // This is the same object the commands use, so an exception thrown inside its lock poisons it
    // for them as well. The exception still reaches the caller and is caught here.
    auto& controller = *must(states.get<ManagedLifecycleController>());
    try {
        (void)controller.with([](LifecycleController&) -> int { throw std::runtime_error("inside"); });
    } catch (std::runtime_error const&) {
    }
    // Two commands are tried in turn: reporting the poisoned lock does not clear it.
    EXPECT_EQ(reject("meeting_lifecycle_tick", json::object()), "poisoned lock: another task failed inside");
    EXPECT_EQ(reject("meeting_lifecycle_note_manual_stop", json::object()),
              "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace tavro::meetings::test
