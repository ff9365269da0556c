// Capture from real sound servers: two private PulseAudio servers, one null sink each, so their
// default source and default sink's monitor are that sink's monitor; spoken sentences are played
// into them at real pace. The voices become stored segments in spoken order with their speakers,
// one chunk each; a pause leaves one "Recording paused" gap; a lost sink or a restarted server is
// one disconnect and one recovery, with the gap kept as silence; a frozen server neither holds the
// stop nor, while connecting, the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "meetings/capture_fixture.hpp"
#include "meetings/sound_server_sources.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_variable.hpp"
#include "support/sound_server.hpp"
#include "support/spoken_audio.hpp"

namespace tavro::meetings::test {
namespace {

// Runs captures in real time against private sound servers and checks them through the app's
// calls, stored segments, events and transcription requests. The fixture holds a microphone server
// and a system server and opens the registry on both, except for tests that bring their own
// sources. Two wrappers stand between the registry and the real openers: one changes servers
// between captures, the other signals when a microphone open begins. Since audio and outages take
// real time, tests wait for events or requests before they stop a capture. The last tests cover
// the text form of the override that names the servers.
void pause_for(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class SoundServerCaptureTest : public CaptureTest {
protected:
    SoundServerChannels named() const { return {.mic_server = mic.server(), .system_server = system.server()}; }
    void SetUp() override {
        // A test whose name begins with "Own" gets no sources here and must call open_with itself
        // before it starts a capture. Renaming a test into or out of that prefix changes its
        // set-up.
        if (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()).starts_with("Own")) return;
        open_with(sound_server_capture_sources(named()));
    }
    Samples say(std::string const& sentence, std::string const& voice) {
        return tavro::test::spoken(folder / "speech", sentence, voice).samples;
    }

    // Must stay declared before the two servers: members are initialised in declaration order, and
    // both servers build their paths from it.
    std::filesystem::path folder = app.credentials().paths().data_dir() / "sound";
    tavro::test::PrivateSoundServer mic{folder / "mic", "tavro_mic"};
    tavro::test::PrivateSoundServer system{folder / "system", "tavro_system"};
};

// The openers a test points at, one after another, in the one registry of its app.
class SwitchedSources final : public CaptureSources {
public:
    std::expected<OpenedMic, CaptureError> open_native_mic() override { return inner->open_native_mic(); }
    std::optional<OpenedSystemAudio> open_system_audio() override { return inner->open_system_audio(); }
    // Looked up at every open, so a test can replace it between captures without opening the
    // registry again. It starts out null and must be set before the first capture starts.
    std::shared_ptr<CaptureSources> inner;
};

// Tells when the microphone's open begins.
class HeldMicSources final : public CaptureSources {
public:
    explicit HeldMicSources(std::shared_ptr<CaptureSources> inner) : m_inner(std::move(inner)) {}
    std::expected<OpenedMic, CaptureError> open_native_mic() override {
        // Signalled before the call is passed on, so a waiting test knows the open has begun even
        // if the server never answers. A promise can be set once only; a second microphone open on
        // the same object would throw.
        opening.set_value();
        return m_inner->open_native_mic();
    }
    std::optional<OpenedSystemAudio> open_system_audio() override { return m_inner->open_system_audio(); }
    std::promise<void> opening;

private:
    std::shared_ptr<CaptureSources> m_inner;
};

TEST_F(SoundServerCaptureTest, ThreeVoicesBecomeSegmentsInSpokenOrder) {
    tavro::test::LogCapture logs;
    auto const me = say("We ship the release on Friday.", "en-us");
    auto const first = say("The build is green on every branch.", "en-gb");
    auto const second = say("I will write the notes after the call.", "en+f3");
    auto const id = create();
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    pause_for(300);
    mic.play(me);
    // The quiet after each sentence closes its chunk, which is what makes three sentences come out
    // as the chunkCount of 3 below.
    pause_for(900);
    system.play(first);
    pause_for(900);
    system.play(second);
    pause_for(900);
    auto waited = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for all three transcription requests, for 20 seconds at most. On a timeout the test
    // goes on, so the asserts below report what is missing instead of the test hanging.
    while (vendor->whisper_requests().size() < 3 && std::chrono::steady_clock::now() < waited)
        pause_for(20);
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_TRUE(outcome.at("failureReason").is_null());
    EXPECT_EQ(outcome.at("chunkCount"), 3);
    EXPECT_EQ(outcome.at("systemAudioReady"), true);
    EXPECT_EQ(outcome.at("nativeMicReady"), true);
    // Stopping the capture does not complete the meeting; it moves on to "transcribing" even
    // though the live segments are already stored.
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
    // The microphone carries one known speaker and is sent for plain text, while system audio may
    // hold several voices and is sent for diarization. The requests can be checked by position
    // because the sentences are played one after another.
    EXPECT_EQ(requests[0].mode, support::VendorStandIn::WhisperMode::Text);
    EXPECT_EQ(requests[1].mode, support::VendorStandIn::WhisperMode::Diarized);
    EXPECT_EQ(requests[2].mode, support::VendorStandIn::WhisperMode::Diarized);
    // The capture's log never carries the session's token.
    for (auto const& line : logs.lines()) {
        EXPECT_EQ(line.find("tok-capture"), std::string::npos) << line;
        EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
    }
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
    // The two events are the loss and the recovery. Stopping before the second could end the
    // capture while the microphone is still away.
    EXPECT_TRUE(app.events().wait_for("meeting://mic-status", 2));
    pause_for(300);
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_EQ(outcome.at("nativeMicDisconnectCount"), 1);
    std::vector<std::string> statuses;
    for (auto const& event : app.events().events_named("meeting://mic-status"))
        statuses.push_back(event.payload_json().at("status").get<std::string>());
    // The full list is compared, so a status repeated during the same dropout fails the test.
    EXPECT_EQ(statuses, (std::vector<std::string>{"disconnected", "recovered"}));
    auto const stored = segments(id);
    // Nobody speaks in this test, so the pause's gap is the only row. The dropout must not leave a
    // second one.
    ASSERT_EQ(stored.size(), 1U) << stored.dump();
    EXPECT_EQ(stored[0].at("text"), "Recording paused");
    EXPECT_EQ(stored[0].at("status"), "gap");
    // The pause stops both channels but is stored once, under "me", not once per channel.
    EXPECT_EQ(stored[0].at("speaker"), "me");
}

TEST_F(SoundServerCaptureTest, OwnServerIsTheUsersAndTheOverrideOnlyNamesServers) {
    auto const switched = std::make_shared<SwitchedSources>();
    open_with(switched);
    {
        // The shipped path: no override, the user's server (here PULSE_SERVER) for both channels.
        // Its only source is its sink's monitor, which is the system audio, not a microphone.
        tavro::test::ScopedVariable unset(kSoundSourcesVariable, std::nullopt);
        tavro::test::ScopedVariable user("PULSE_SERVER", system.server());
        EXPECT_EQ(capture_channels(), SoundServerChannels{});
        // Built while the variables above are in force, because the choice of servers is read from
        // the environment.
        switched->inner = build_capture_sources();
        auto const id = create();
        EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
        system.play(tone(400));
        auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
        // A missing microphone does not refuse the capture as long as system audio can be opened.
        EXPECT_EQ(outcome.at("nativeMicReady"), false);
        EXPECT_EQ(outcome.at("systemAudioReady"), true);
        EXPECT_GT(outcome.at("systemAudioFrameCount").get<std::uint64_t>(), 0U);
    }
    tavro::test::ScopedVariable named_servers(
        kSoundSourcesVariable,
        render_sound_sources_override({.mic_server = mic.server(), .system_server = system.server()}));
    // Checks rendering and reading together: the text made from the two server names must give
    // back the same channels.
    EXPECT_EQ(capture_channels(), named());
    switched->inner = build_capture_sources();
    auto const id = create();
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    mic.play(tone(200));
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_EQ(outcome.at("hadCapture"), true);
    EXPECT_EQ(outcome.at("nativeMicReady"), true);
    EXPECT_EQ(outcome.at("systemAudioReady"), true);
    EXPECT_GT(outcome.at("nativeMicFrameCount").get<std::uint64_t>(), 0U);
}

TEST_F(SoundServerCaptureTest, OwnServersWithoutDevicesRecordWhatTheyHaveOrRefuseSaying) {
    // The empty sink name gives a server that answers but has no device, so connecting works and
    // finding a default source does not.
    tavro::test::PrivateSoundServer bare{folder / "bare", ""};
    auto const switched = std::make_shared<SwitchedSources>();
    open_with(switched);
    {
        // No source on the microphone's server: system audio only.
        switched->inner = sound_server_capture_sources({.mic_server = bare.server(), .system_server = system.server()});
        auto const id = create();
        EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
        auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
        EXPECT_EQ(outcome.at("nativeMicReady"), false);
        EXPECT_EQ(outcome.at("systemAudioReady"), true);
    }
    // No server is started at this path, so a connection to it is refused.
    std::string const refused = "unix:" + (folder / "nobody" / "native").string();
    struct Case {
        SoundServerChannels channels;
        std::string refusal;
    };
    // The two refusals must stay distinct: in the first case a server answers but has nothing to
    // record from, in the second no server answers at all.
    for (auto const& [channels, refusal] : std::vector<Case>{
             {{.mic_server = bare.server(), .system_server = bare.server()},
              "no microphone or system audio to record: audio device unavailable: the sound server has no default "
              "source"},
             {{.mic_server = refused, .system_server = refused}, "no sound server answered: Connection refused"},
         }) {
        switched->inner = sound_server_capture_sources(channels);
        auto const id = create();
        EXPECT_EQ(reject("start_meeting_capture", {{"meetingId", id}}), refusal);
        EXPECT_EQ(meeting(id).at("status"), "failed");
        // The caller and the stored meeting get the same text, so the reason can still be read
        // after the failed call.
        EXPECT_EQ(meeting(id).at("failureReason"), refusal);
        // A refused start must leave no capture registered for the meeting.
        EXPECT_FALSE(registry->is_active(id));
    }
}

TEST_F(SoundServerCaptureTest, ARestartedServerKeepsMeOnTheClockOfThem) {
    auto const both = say("The numbers are final now.", "en-us");
    auto const id = create();
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    pause_for(300);
    mic.kill_server();
    // The server is started again only after the loss has been reported; otherwise the restart
    // could go unnoticed and the count of two below would not be reached.
    ASSERT_TRUE(app.events().wait_for("meeting://mic-status", 1));
    // The outage has to be much longer than the 100 ms allowed at the end. If the lost time were
    // dropped instead of filled with silence, "me" would land at least 800 ms before "them".
    pause_for(800);
    mic.start();
    ASSERT_TRUE(app.events().wait_for("meeting://mic-status", 2));
    mic.play(Samples(3'200, 0));  // a restarted server's first playback starts late
    // One sentence heard on both sides at once: the far side's echo of the near side.
    std::thread remote([&] { system.play(both); });
    mic.play(both);
    // Joined before the wait below, so the sentence has been played on both sides; the thread also
    // uses locals by reference and must not outlive them.
    remote.join();
    pause_for(900);
    auto waited = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // One request is expected from each side, again with a limit of 20 seconds.
    while (vendor->whisper_requests().size() < 2 && std::chrono::steady_clock::now() < waited)
        pause_for(20);
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_EQ(outcome.at("nativeMicDisconnectCount"), 1);
    std::vector<std::string> statuses;
    for (auto const& event : app.events().events_named("meeting://mic-status"))
        statuses.push_back(event.payload_json().at("status").get<std::string>());
    EXPECT_EQ(statuses, (std::vector<std::string>{"disconnected", "recovered"}));
    auto const stored = segments(id);
    // Left empty when a side yields no transcribed segment, so the assert after the loop tells a
    // missing sentence from a late one. If a side yields several, the last one counts.
    std::optional<std::int64_t> me;
    std::optional<std::int64_t> them;
    for (auto const& segment : stored) {
        if (segment.at("status") != "ok") continue;
        (segment.at("speaker") == "me" ? me : them) = segment.at("startMs").get<std::int64_t>();
    }
    ASSERT_TRUE(me && them) << stored.dump();
    // Both sides heard the same samples at the same moment, so their starts may differ only by
    // playback and chunking jitter.
    EXPECT_LE(std::abs(*me - *them), 100) << stored.dump();
}

TEST_F(SoundServerCaptureTest, AFrozenServerNeitherHoldsTheStopNorThreads) {
    tavro::test::LogCapture log;
    auto const id = create();
    EXPECT_TRUE(resolve("start_meeting_capture", {{"meetingId", id}}).is_null());
    pause_for(200);
    // Frozen only once the capture is running, so it is the stop, not the start, that has to cope
    // with servers that no longer answer.
    mic.freeze();
    system.freeze();
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_EQ(outcome.at("hadCapture"), true);
    // Readiness tells that the microphone was opened, so freezing its server afterwards does not
    // take it back.
    EXPECT_EQ(outcome.at("nativeMicReady"), true);
    // Each source stop ended its thread within the registry's limit, so none was detached.
    EXPECT_TRUE(log.lines_containing("source stop timed out").empty());
    EXPECT_FALSE(registry->is_active(id));
    mic.thaw();
    system.thaw();
}

TEST_F(SoundServerCaptureTest, OwnSlowConnectLeavesTheRegistryAnswering) {
    auto held = std::make_shared<HeldMicSources>(sound_server_capture_sources(named()));
    auto opening = held->opening.get_future();
    open_with(held);
    auto const id = create();
    mic.freeze();  // its socket takes the connection and answers nothing until thawed
    // The start blocks while the server is frozen, so it needs its own thread. Without
    // std::launch::async it could be deferred until get(), and the wait on the next line would
    // never end.
    auto started = std::async(std::launch::async, [&] { return registry->start(app.handle(), id); });
    // Makes sure the start has reached the microphone's open. Without it the checks below could
    // run before the start had begun and would prove nothing.
    opening.wait();
    // Neither waits for the open: answered while it is held, they see no capture yet.
    EXPECT_FALSE(registry->set_paused(id, true));
    EXPECT_FALSE(registry->is_active(id));
    EXPECT_FALSE(registry->is_paused(id));
    mic.thaw();
    // Once thawed, the held open completes and the start succeeds; the calls that were answered
    // with false above now find the capture.
    EXPECT_TRUE(started.get());
    EXPECT_TRUE(registry->is_active(id));
    EXPECT_TRUE(registry->set_paused(id, true));
    // The capture is still paused here, so this also covers stopping without a resume.
    auto const outcome = resolve("stop_meeting_capture", {{"meetingId", id}});
    EXPECT_EQ(outcome.at("nativeMicReady"), true);
}

TEST(SoundSourcesOverrideTest, TheValueNamesTwoServers) {
    auto const read = parse_sound_sources_override("unix:/run/a/native;unix:/run/b/native");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->mic_server, "unix:/run/a/native");
    EXPECT_EQ(read->system_server, "unix:/run/b/native");
    EXPECT_EQ(render_sound_sources_override(*read), "unix:/run/a/native;unix:/run/b/native");
    EXPECT_TRUE(parse_sound_sources_override(std::string(4'094, 'x') + ";b"));  // 4096 bytes: the limit
    // The refused forms are a missing separator, an empty name on either side, a third name and a
    // control character. The last value has 4095 + 2 = 4097 bytes, one over the limit.
    for (std::string const& bad :
         std::vector<std::string>{"", "a", ";b", "a;", "a;b;c", "a;b\n", std::string(4'095, 'x') + ";b"}) {
        EXPECT_FALSE(parse_sound_sources_override(bad)) << bad;
    }
}

TEST(SoundSourcesOverrideTest, AValueNotOfItsFormIsIgnoredWithAWarn) {
    tavro::test::LogCapture log;
    // Only one server is named, so the value has no valid form. The result is the same as with no
    // override at all, and the log names the variable once.
    tavro::test::ScopedVariable bad(kSoundSourcesVariable, "unix:/run/a/native");
    EXPECT_EQ(capture_channels(), SoundServerChannels{});
    EXPECT_EQ(log.lines_containing("TAVRO_TEST_SOUND_SOURCES ignored").size(), 1U);
}

}  // namespace
}  // namespace tavro::meetings::test
