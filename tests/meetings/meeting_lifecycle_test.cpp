// The automatic start and stop rules as tables of tick sequences, the segment-times query on a
// real "chat.db", and the detection rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meetings/meeting_fixture.hpp"
#include "meetings/meeting_lifecycle.hpp"

namespace tavro::meetings::test {
namespace {

using Kind = LifecycleAction::Kind;

// One call of the rules. The defaults mean no app seen, no segments, no calendar entry and no
// action expected, so a row names only what differs.
struct Tick {
    std::int64_t now = 0;
    bool app = false;
    std::optional<std::int64_t> last_segment{};
    std::optional<std::int64_t> last_remote{};
    std::optional<std::int64_t> calendar_end{};
    std::optional<LifecycleAction> expected{};
};

LifecycleAction stop(StopReason reason) { return {.kind = Kind::StopCapture, .source_app = {}, .reason = reason}; }
LifecycleAction start(std::optional<std::string> app) { return {.kind = Kind::StartCapture, .source_app = app}; }

// Ticks of one scenario share a controller and depend on each other. Without `capture_started` the
// scenario begins with no capture running.
struct Scenario {
    std::string name;
    std::optional<std::pair<std::int64_t, bool>> capture_started{};  // (at, appReleaseStopEnabled)
    std::vector<Tick> ticks;
};

TEST(LifecycleEvaluateTest, RulesOverTickSequences) {
    // Limits are tested at their edge. Silence is 900,000 ms: a capture from 1,000 goes on at
    // 900,999 and stops at 901,000. A last segment replaces the capture start as the reference
    // even when it is older, and remote silence counts by itself. The calendar rule adds 300,000
    // ms, so an end of 1,000 stops at 301,000. The app release grace is 90,000 ms from the first
    // tick without the app, here from 10 to 90,010. The debounce is 3,000 ms, so a sighting at
    // 100,000 starts at 103,000 and not at 102,999.
    std::vector<Scenario> const scenarios{
        {"silence from the capture start",
         std::pair<std::int64_t, bool>{1'000, false},
         {{.now = 900'999}, {.now = 901'000, .expected = stop(StopReason::Silence)}}},
        {"an old segment beats the fresh capture start",
         std::pair<std::int64_t, bool>{2'000'000, false},
         {{.now = 2'000'001, .last_segment = 1'000'000, .expected = stop(StopReason::Silence)}}},
        {"remote silence while the local side talks",
         std::pair<std::int64_t, bool>{0, false},
         {{.now = 1'000'000, .last_segment = 999'000, .last_remote = 100'000, .expected = stop(StopReason::Silence)}}},
        {"calendar end plus five minutes",
         std::pair<std::int64_t, bool>{0, false},
         {{.now = 300'999, .last_segment = 300'000, .calendar_end = 1'000},
          {.now = 301'000, .last_segment = 300'000, .calendar_end = 1'000, .expected = stop(StopReason::CalendarEnd)}}},
        {"no app release stop when not armed",
         std::pair<std::int64_t, bool>{0, false},
         {{.now = 1, .last_segment = 1}, {.now = 200'000, .last_segment = 199'000}}},
        {"app release after the grace when armed",
         std::pair<std::int64_t, bool>{0, true},
         {{.now = 10, .last_segment = 10},
          {.now = 90'009, .last_segment = 90'000},
          {.now = 90'010, .last_segment = 90'000, .expected = stop(StopReason::AppReleased)},
          // Released, not suppressed: the next sighting starts a fresh debounce.
          {.now = 100'000, .app = true},
          {.now = 102'999, .app = true},
          {.now = 103'000, .app = true, .expected = start(std::nullopt)}}},
        {"debounce: exactly 3000 ms starts",
         std::nullopt,
         {{.now = 5'000, .app = true}, {.now = 8'000, .app = true, .expected = start(std::nullopt)}}},
        {"a tick without the app resets the debounce",
         std::nullopt,
         {{.now = 5'000, .app = true}, {.now = 6'000}, {.now = 8'000, .app = true}, {.now = 10'999, .app = true}}},
        {"silence suppresses restarts until the app is gone once",
         std::pair<std::int64_t, bool>{0, false},
         {{.now = 900'000, .app = true, .expected = stop(StopReason::Silence)},
          {.now = 950'000, .app = true},
          {.now = 999'000, .app = true},
          {.now = 1'000'000},
          {.now = 1'000'001, .app = true},
          {.now = 1'003'001, .app = true, .expected = start(std::nullopt)}}},
        {"a clock before 1970 reaches no limit", std::pair<std::int64_t, bool>{0, true}, {{.now = 0}, {.now = 0}}},
    };
    for (auto const& scenario : scenarios) {
        // A new controller for each scenario keeps a debounce or a suppression from leaking into
        // the next one.
        LifecycleController controller;
        if (scenario.capture_started)
            controller.note_capture_started(scenario.capture_started->first, scenario.capture_started->second);
        for (std::size_t i = 0; i < scenario.ticks.size(); ++i) {
            auto const& tick = scenario.ticks[i];
            // The evaluation updates the controller as well as answering, so each tick must be
            // evaluated exactly once and in order. No app name is given, which is why the expected
            // starts carry none.
            auto const action = evaluate(controller, LifecycleInput{.last_segment_ms = tick.last_segment,
                                                                    .last_remote_segment_ms = tick.last_remote,
                                                                    .calendar_end_ms = tick.calendar_end,
                                                                    .source_app = std::nullopt,
                                                                    .now_ms = tick.now,
                                                                    .app_detected = tick.app});
            EXPECT_EQ(action, tick.expected) << scenario.name << ", tick " << i;
            // An invariant after each tick: a controller that is capturing is not also suppressing
            // automatic starts.
            EXPECT_FALSE(controller.capturing && controller.auto_start_suppressed) << scenario.name;
        }
    }
}

TEST(LifecycleEvaluateTest, AStartCarriesTheProbesNameAndTheJsonForms) {
    LifecycleController controller;
    // The first sighting at 1,000 only opens the debounce. The second at 4,000 is exactly 3,000 ms
    // later and yields the start, with the name taken from the input.
    LifecycleInput input{.source_app = "Zoom", .now_ms = 1'000, .app_detected = true};
    EXPECT_FALSE(evaluate(controller, input));
    input.now_ms = 4'000;
    auto const action = evaluate(controller, input);
    // The whole text is compared, so the order of the keys and an explicit null for a missing name
    // are part of what the page can rely on.
    EXPECT_EQ(lifecycle_action_json(action).dump(), R"({"kind":"start_capture","sourceApp":"Zoom"})");
    EXPECT_EQ(lifecycle_action_json(start(std::nullopt)).dump(), R"({"kind":"start_capture","sourceApp":null})");
    EXPECT_EQ(lifecycle_action_json(stop(StopReason::AppReleased)).dump(),
              R"({"kind":"stop_capture","reason":"app_released"})");
    EXPECT_EQ(lifecycle_action_json(std::nullopt).dump(), "null");
    // A manual stop suppresses; the start-failed note does not.
    controller.note_manual_stop();
    EXPECT_TRUE(controller.auto_start_suppressed);
    // The app is in sight, yet no start comes out while the suppression holds.
    EXPECT_FALSE(evaluate(controller, {.now_ms = 10'000, .app_detected = true}));
    // The flag is already set here, so this shows that noting a failed start does not clear a
    // suppression left by a manual stop.
    controller.note_start_failed();
    EXPECT_TRUE(controller.auto_start_suppressed);
}

// A name counts only together with a detection, while a detection without a name stays a detection
// and reports a null name.
TEST(MeetingDetectionTest, ANameWithoutADetectionIsDropped) {
    EXPECT_EQ(autodetect_json(meeting_detection({.detected = false, .source_app = "Teams"})).dump(),
              R"({"detected":false,"sourceApp":null})");
    EXPECT_EQ(autodetect_json(meeting_detection({.detected = true, .source_app = "Teams"})).dump(),
              R"({"detected":true,"sourceApp":"Teams"})");
    EXPECT_EQ(autodetect_json(meeting_detection({.detected = true, .source_app = std::nullopt})).dump(),
              R"({"detected":true,"sourceApp":null})");
}

class SegmentTimesTest : public MeetingTest {};

TEST_F(SegmentTimesTest, NewestSegmentAndNewestRemoteSegment) {
    auto const id = create();
    // A meeting without segments gives two unset times, not zeros, which the rules would take for
    // a moment in 1970.
    auto times = must(pool->with_connection([&](database::Db& db) { return select_lifecycle_segment_times(db, id); }));
    EXPECT_FALSE(times.last_segment_ms);
    EXPECT_FALSE(times.last_remote_segment_ms);
    append(id, 1, "them", "a");
    append(id, 2, "me", "b");
    // Both rows were stored moments apart, so fixed times make the order certain. The newest row,
    // at 900, is from "me" and the newest remote one, at 500, is from "them". A query that ignored
    // the speaker would give 900 for both.
    exec(
        "UPDATE transcript_segments SET created_at = 500 WHERE seq = 1; "
        "UPDATE transcript_segments SET created_at = 900 WHERE seq = 2;");
    times = must(pool->with_connection([&](database::Db& db) { return select_lifecycle_segment_times(db, id); }));
    EXPECT_EQ(times.last_segment_ms, 900);
    EXPECT_EQ(times.last_remote_segment_ms, 500);
}

}  // namespace
}  // namespace tavro::meetings::test
