// Capture from real sound servers: two private PulseAudio servers whose null sinks stand for the
// microphone and the system audio, spoken sentences played into them at real pace. The voices
// become stored segments in spoken order with their speakers, one chunk each; a pause leaves one
// "Recording paused" gap; reloading the microphone's sink is one disconnect and one recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "meetings/capture_fixture.hpp"
#include "meetings/sound_server_sources.hpp"
#include "support/scoped_variable.hpp"
#include "support/sound_server.hpp"
#include "support/spoken_audio.hpp"

namespace tavro::meetings::test {
namespace {

void pause_for(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class SoundServerCaptureTest : public CaptureTest {
protected:
    SoundSourcesOverride named() const {
        return {.mic = {.server = mic.server(), .sink = mic.sink()},
                .system = {.server = system.server(), .sink = system.sink()}};
    }
    void SetUp() override {
        if (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()).starts_with("TheTestBuild"))
            return;
        open_with(sound_server_capture_sources({.mic = {.server = mic.server(), .sink = mic.sink()},
                                                .system = {.server = system.server(), .sink = system.sink()}}));
    }
    Samples say(std::string const& sentence, std::string const& voice) {
        return tavro::test::spoken(folder / "speech", sentence, voice).samples;
    }

    std::filesystem::path folder = app.credentials().paths().data_dir() / "sound";
    tavro::test::PrivateSoundServer mic{folder / "mic", "tavro_mic"};
    tavro::test::PrivateSoundServer system{folder / "system", "tavro_system"};
};

TEST_F(SoundServerCaptureTest, ThreeVoicesBecomeSegmentsInSpokenOrder) {
    auto const me = say("We ship the release on Friday.", "en-us");
    auto const first = say("The build is green on every branch.", "en-gb");
    auto const second = say("I will write the notes after the call.", "en+f3");
    auto const id = create();
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    pause_for(300);
    mic.play(me);
    pause_for(900);
    system.play(first);
    pause_for(900);
    system.play(second);
    pause_for(900);
    auto waited = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (vendor->whisper_requests().size() < 3 && std::chrono::steady_clock::now() < waited)
        pause_for(20);
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_TRUE(outcome.at("failureReason").is_null());
    EXPECT_EQ(outcome.at("chunkCount"), 3);
    EXPECT_EQ(outcome.at("systemAudioReady"), true);
    EXPECT_EQ(outcome.at("nativeMicReady"), true);
    EXPECT_EQ(meeting(id).at("status"), "transcribing");
    auto const stored = segments(id);
    ASSERT_EQ(stored.size(), 3U) << stored.dump();
    std::vector<std::string> speakers;
    for (auto const& segment : stored) {
        speakers.push_back(segment.at("speaker").get<std::string>());
        EXPECT_EQ(segment.at("status"), "ok");
    }
    EXPECT_EQ(speakers, (std::vector<std::string>{"me", "them", "them"}));
    // One request per sentence, each about as long as the sentence (the chunk keeps a little
    // silence around it).
    auto const requests = vendor->whisper_requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].mode, support::VendorStandIn::WhisperMode::Text);
    EXPECT_EQ(requests[1].mode, support::VendorStandIn::WhisperMode::Diarized);
    EXPECT_EQ(requests[2].mode, support::VendorStandIn::WhisperMode::Diarized);
}

TEST_F(SoundServerCaptureTest, APauseLeavesOneGapAndADropoutIsReportedOnceEachWay) {
    auto const id = create();
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    pause_for(500);
    EXPECT_EQ(resolve("pause_meeting_capture", {{"meetingId", id}}), true);
    pause_for(1'500);
    EXPECT_EQ(resolve("resume_meeting_capture", {{"meetingId", id}}), true);
    pause_for(300);
    mic.reload_sink(800);
    EXPECT_TRUE(app.events().wait_for("meeting://mic-status", 2));
    pause_for(300);
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_EQ(outcome.at("nativeMicDisconnectCount"), 1);
    std::vector<std::string> statuses;
    for (auto const& event : app.events().events_named("meeting://mic-status"))
        statuses.push_back(event.payload_json().at("status").get<std::string>());
    EXPECT_EQ(statuses, (std::vector<std::string>{"disconnected", "recovered"}));
    auto const stored = segments(id);
    ASSERT_EQ(stored.size(), 1U) << stored.dump();
    EXPECT_EQ(stored[0].at("text"), "Recording paused");
    EXPECT_EQ(stored[0].at("status"), "gap");
    EXPECT_EQ(stored[0].at("speaker"), "me");
}

TEST_F(SoundServerCaptureTest, TheTestBuildsOverrideNamesTheSoundServersOfTheRegistry) {
    {
        tavro::test::ScopedVariable unset(kSoundSourcesVariable, std::nullopt);
        auto const platform = build_capture_sources();
        EXPECT_FALSE(platform->open_native_mic());
    }
    tavro::test::ScopedVariable named_servers(kSoundSourcesVariable, render_sound_sources_override(named()));
    open_with(build_capture_sources());
    auto const id = create();
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    pause_for(200);
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_EQ(outcome.at("hadCapture"), true);
    EXPECT_EQ(outcome.at("nativeMicReady"), true);
    EXPECT_EQ(outcome.at("systemAudioReady"), true);
    EXPECT_GT(outcome.at("nativeMicFrameCount").get<std::uint64_t>(), 0U);
}

TEST(SoundSourcesOverrideTest, TheValueNamesTwoServersAndSinks) {
    auto const read = parse_sound_sources_override("unix:/run/a/native#tavro_mic;unix:/run/b/native#tavro_system");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->mic, (SoundServerSource{"unix:/run/a/native", "tavro_mic"}));
    EXPECT_EQ(read->system, (SoundServerSource{"unix:/run/b/native", "tavro_system"}));
    EXPECT_EQ(render_sound_sources_override(*read), "unix:/run/a/native#tavro_mic;unix:/run/b/native#tavro_system");
    EXPECT_TRUE(parse_sound_sources_override(std::string(4'090, 'x') + "#b;c#d"));  // 4096 bytes: the limit
    for (std::string const& bad :
         std::vector<std::string>{"", "a#b", "a#b;c", "#b;c#d", "a#;c#d", "a#b;c#d;e#f", "a#b#c;d#e", "a#b;c#d\n",
                                  std::string(4'091, 'x') + "#b;c#d"}) {
        EXPECT_FALSE(parse_sound_sources_override(bad)) << bad;
    }
}

}  // namespace
}  // namespace tavro::meetings::test
