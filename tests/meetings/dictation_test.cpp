// One-shot dictation against the vendor stand-in's speech-to-text route, on real speech: what is
// sent (only the voiced audio, as a checked envelope), the token handling, the retries and their
// waits, the shortened read limit, and the command's argument errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/store_file.hpp"
#include "database/active_profile.hpp"
#include "meetings/audio_chunker.hpp"
#include "meetings/dictation.hpp"
#include "meetings/gateway_transcriber.hpp"
#include "meetings/recorded_waits.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/spoken_audio.hpp"
#include "support/temp_app_data.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::meetings {
namespace {

using nlohmann::json;
using support::VendorStandIn;
using tavro::test::must;
using Samples = std::vector<std::int16_t>;

// The credentials and the active-profile setting both use this id; they have to agree for a
// request to find its token.
constexpr char kProfile[] = "4d2c0c6e-0c1a-4a57-9d6b-2f3c1e0a9b11";

// Each test runs the dictation on the app against a local vendor and reads back what was received,
// how often it was tried and which waits were asked for.
class DictationTest : public testing::Test {
protected:
    // The vendor session and the app's credentials get the same access token, so a plain request
    // is accepted without a refresh. The settings are saved as well as set, so the stored file
    // also names the profile.
    void SetUp() override {
        vendor->set_session({.access_token = "tok-9f3a", .refresh_token = "refresh-1", .session_id = std::nullopt});
        app.sign_in(kProfile, "tok-9f3a", "refresh-1");
        auto settings = must(app.handle().stores().open("settings.json"));
        settings->set("activeProfileId", kProfile);
        must(settings->save());
    }

    // Passes in the recording wait object, so a test can compare the retry delays by value instead
    // of measuring time.
    Result<std::string> dictate(Samples samples, std::uint16_t channels, std::uint32_t rate,
                                TranscriberOptions options = {}) {
        return app.run(
            transcribe_dictation(app.handle(), std::move(samples), channels, rate, std::move(options), waits));
    }
    // At 16 kHz one millisecond is 16 samples, so 60 ms gives 960. The sign flips on every sample,
    // which makes it loud but unlike speech.
    static Samples click(std::uint32_t ms) {
        Samples out(ms * 16);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::int16_t>(i % 2 == 0 ? 8'000 : -8'000);
        return out;
    }
    // Wraps a body in the inner envelope with its own status, which is separate from the HTTP
    // status of the reply around it.
    static json reply(json body) { return json{{"status", 200}, {"body", std::move(body)}}; }

    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    support::VendorApp app;
    ::tavro::test::RecordedWaits waits;
    ::tavro::test::TempAppData home;
    // Reads `home`, so it has to stay declared after it; members are initialized in the order of
    // declaration.
    std::filesystem::path folder = home.root() / "speech";
};

TEST_F(DictationTest, AStereoRecordingGoesOutAsOneRequestOfItsSpeechAlone) {
    ::tavro::test::Recording recording(48'000, 2);
    // Two sentences with 700, 2000 and 900 ms of pause around them, in stereo at 48 kHz, so the
    // test covers mixing down, resampling and cutting out the pauses together.
    recording.pause(700)
        .speech(::tavro::test::spoken(folder, ::tavro::test::test_sentences()[0], "en-us", 48'000, 2))
        .pause(2'000)
        .speech(::tavro::test::spoken(folder, ::tavro::test::test_sentences()[1], "en-gb", 48'000, 2))
        .pause(900);
    ::tavro::test::LogCapture logs;
    auto const text = dictate(recording.audio.samples, 2, 48'000);
    ASSERT_TRUE(text) << text.error().message;
    auto const requests = vendor->whisper_requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].mode, VendorStandIn::WhisperMode::Text);
    // A plain PCM WAV file has a 44-byte header and two bytes for each 16-bit mono sample, so a
    // file of 32,044 bytes would hold 16,000 samples.
    std::size_t const sent = (requests[0].wav.size() - 44) / 2;
    EXPECT_EQ(*text, "heard " + std::to_string(sent) + " samples");
    // Both sentences (at 16 kHz), within two frames at each of their four ends, and no pause.
    std::size_t const spoken =
        (recording.spans[0].end - recording.spans[0].begin + recording.spans[1].end - recording.spans[1].begin) / 3;
    // The spans are counted at 48 kHz, hence the division by three above. A frame is 320 samples,
    // or 20 ms, so two frames at four ends allow 1,280 samples either way.
    EXPECT_NEAR(static_cast<double>(sent), static_cast<double>(spoken), 4 * 320.0);
    // At least two seconds must be missing from the whole recording. The three pauses add up to
    // 3.6 seconds, so this holds even with the margin at the ends.
    EXPECT_LT(sent, recording.audio.frames() / 3 - 2 * 16'000);
    for (auto const& line : logs.lines())
        EXPECT_EQ(line.find("tok-9f3a"), std::string::npos) << line;
}

TEST_F(DictationTest, SilenceAndAClickCostNoRequestAndZeroChannelsActAsOne) {
    // Three inputs without speech. The last is one second of zeros with a 60 ms click starting at
    // sample 4,000, a quarter of a second in: loudness alone must not count as speech.
    for (auto const& quiet :
         {::tavro::test::silence(1'500).samples, ::tavro::test::silence(1'500, 16'000, 1, 80).samples, [] {
              Samples s(16'000, 0);
              auto const burst = click(60);
              std::copy(burst.begin(), burst.end(), s.begin() + 4'000);
              return s;
          }()}) {
        auto const text = dictate(quiet, 1, 16'000);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "");
    }
    // Has to stand before the spoken part below, which does send requests. It counts attempts, so
    // a refused request would show as well.
    EXPECT_EQ(vendor->whisper_attempts(), 0U);

    auto const speech = ::tavro::test::spoken(folder, ::tavro::test::test_sentences()[2], "en-us");
    auto const as_zero = dictate(speech.samples, 0, 16'000);
    auto const as_one = dictate(speech.samples, 1, 16'000);
    ASSERT_TRUE(as_zero && as_one);
    EXPECT_EQ(*as_zero, *as_one);
    auto const requests = vendor->whisper_requests();
    ASSERT_EQ(requests.size(), 2U);
    // Compares the files byte by byte, which is stricter than the equal texts above: those would
    // agree for any two recordings of the same length.
    EXPECT_EQ(requests[0].wav, requests[1].wav);
}

TEST_F(DictationTest, SegmentsJoinWithOneSpaceAndNoTextAnswersEmpty) {
    auto const speech = ::tavro::test::spoken(folder, ::tavro::test::test_sentences()[3], "en-us").samples;
    // The segments sit two levels down, under "data" and then "body". The text " first " is
    // trimmed, the empty segment adds no second space, and the result is "first second".
    vendor->queue_whisper_reply(
        VendorStandIn::WhisperMode::Text,
        support::Reply::json(
            200, json{{"data", reply({{"segments", {{{"text", " first "}}, {{"text", ""}}, {{"text", "second"}}}}})}}
                     .dump()));
    EXPECT_EQ(must(dictate(speech, 1, 16'000)), "first second");
    // Here the text is at the top level of the reply, without the envelope, and is still found.
    // Three spaces count as no text.
    vendor->queue_whisper_reply(VendorStandIn::WhisperMode::Text, support::Reply::json(200, R"({"text":"   "})"));
    EXPECT_EQ(must(dictate(speech, 1, 16'000)), "");
    EXPECT_EQ(vendor->whisper_requests().size(), 2U);  // no text is not retried
    EXPECT_TRUE(waits.waits().empty());
}

// The window tests drop what a file left queued, so the next file's request is not answered by it.
TEST_F(DictationTest, DroppedRepliesAreNeverServed) {
    vendor->queue_whisper_reply(VendorStandIn::WhisperMode::Text, support::Reply::text(503, "try later"));
    vendor->queue_whisper_reply(VendorStandIn::WhisperMode::Diarized, support::Reply::text(503, "try later"));
    // The count covers both modes, one reply each, and the second call finds nothing left.
    EXPECT_EQ(vendor->drop_whisper_replies(), 2U);
    EXPECT_EQ(vendor->drop_whisper_replies(), 0U);
    auto const text =
        dictate(::tavro::test::spoken(folder, ::tavro::test::test_sentences()[2], "en-us").samples, 1, 16'000);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_TRUE(text->starts_with("heard "));
}

TEST_F(DictationTest, AStaleTokenIsRefreshedOnceAndTheRequestSentAgain) {
    // Replaces the app's token while the vendor still expects the one from the set-up, so the
    // first attempt is refused.
    app.sign_in(kProfile, "stale-token", std::nullopt);
    ::tavro::test::LogCapture logs;
    auto const text =
        dictate(::tavro::test::spoken(folder, ::tavro::test::test_sentences()[4], "en-gb").samples, 1, 16'000);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_TRUE(text->starts_with("heard "));
    // Attempts include the refused one, while the list of requests holds just the accepted one.
    // Two and one therefore mean a single refusal and a single repeat.
    EXPECT_EQ(vendor->whisper_attempts(), 2U);
    EXPECT_EQ(vendor->whisper_requests().size(), 1U);
    for (auto const& line : logs.lines()) {
        EXPECT_EQ(line.find("stale-token"), std::string::npos) << line;
        // The token is read from the vendor after the call, so this checks the one in force after
        // the refresh.
        EXPECT_EQ(line.find(vendor->session().access_token), std::string::npos) << line;
    }
}

TEST_F(DictationTest, ThreeUnavailableRepliesFailAfterTheTwoWaits) {
    for (int i = 0; i < 3; ++i)
        vendor->queue_whisper_reply(VendorStandIn::WhisperMode::Text, support::Reply::text(503, "try later"));
    auto const text =
        dictate(::tavro::test::spoken(folder, ::tavro::test::test_sentences()[0], "en-us").samples, 1, 16'000);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "transcription transport failed: whisper http 503 Service Unavailable: try later");
    // Three attempts have two gaps between them, the second twice as long as the first. No wait
    // follows the last failure.
    EXPECT_EQ(waits.waits_ms(), (std::vector<std::int64_t>{250, 500}));
    EXPECT_EQ(vendor->whisper_requests().size(), 3U);

    // A publisher failure inside a 200 is a transport failure too; a status given as text is not.
    vendor->queue_whisper_reply(VendorStandIn::WhisperMode::Text,
                                support::Reply::json(200, R"({"status":500,"body":{"error":{"message":"M"}}})"));
    // The status is a string here, so it is not read as a failure and the text beside it is used.
    vendor->queue_whisper_reply(VendorStandIn::WhisperMode::Text,
                                support::Reply::json(200, R"({"status":"500","text":"kept"})"));
    // Without this the list would still hold 250 and 500 from the first half.
    waits.clear();
    EXPECT_EQ(
        must(dictate(::tavro::test::spoken(folder, ::tavro::test::test_sentences()[1], "en-us").samples, 1, 16'000)),
        "kept");
    // One wait: the numeric 500 inside the first reply caused a retry, and the second reply ended
    // it.
    EXPECT_EQ(waits.waits_ms(), (std::vector<std::int64_t>{250}));
}

TEST_F(DictationTest, AnErrorReplysBodyIsQuotedUpTo512Bytes) {
    auto const speech = ::tavro::test::spoken(folder, ::tavro::test::test_sentences()[0], "en-us").samples;
    std::string const prefix = "transcription transport failed: whisper http 500 Internal Server Error: ";
    // 511 'x' and a two-byte 'é' across the 512th byte: the cut keeps the whole character out.
    std::string const across = std::string(511, 'x') + "é" + std::string(100, 'y');
    struct Case {
        std::string body;
        std::string quoted;
    };
    // A body of up to 512 bytes is quoted whole. 4,000 bytes are cut to 512 and marked with an
    // ellipsis, which is not part of the 512. In the last case the 'é' takes bytes 512 and 513, so
    // the cut moves back to 511.
    for (auto const& [body, quoted] : std::vector<Case>{{"", ""},
                                                        {std::string(511, 'a'), std::string(511, 'a')},
                                                        {std::string(512, 'b'), std::string(512, 'b')},
                                                        {std::string(4'000, 'c'), std::string(512, 'c') + "…"},
                                                        {across, std::string(511, 'x') + "…"}}) {
        tavro::test::LogCapture logs;
        // A 500 is retried like a 503, so each body is queued once for every attempt. That also
        // leaves nothing queued for the next case.
        for (int i = 0; i < 3; ++i)
            vendor->queue_whisper_reply(VendorStandIn::WhisperMode::Text, support::Reply::text(500, body));
        auto const text = dictate(speech, 1, 16'000);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message, prefix + quoted) << body.size();
        // No log line may hold 513 equal characters in a row, one more than the limit, so the logs
        // do not carry the long body in full either.
        for (auto const& line : logs.lines())
            EXPECT_EQ(line.find(std::string(513, body.empty() ? 'a' : body[0])), std::string::npos) << body.size();
    }
    EXPECT_EQ(quoted_body("short"), "short");
}

TEST_F(DictationTest, AHeldReplyEndsAsATransportFailureAtTheReadLimit) {
    // A held reply never completes, and each of the three attempts needs one to run into the
    // limit.
    for (int i = 0; i < 3; ++i)
        vendor->queue_whisper_reply(VendorStandIn::WhisperMode::Text, support::Reply::hold());
    TranscriberOptions options;
    // With the default of 60 seconds, three held replies would keep the test waiting for about
    // three minutes.
    options.read_timeout_ms = 300;
    auto const text =
        dictate(::tavro::test::spoken(folder, ::tavro::test::test_sentences()[2], "en-us").samples, 1, 16'000, options);
    ASSERT_FALSE(text);
    // Just the start is compared; the rest of the message is left open.
    EXPECT_TRUE(text.error().message.starts_with("transcription transport failed: Request failed: "))
        << text.error().message;
    // Pins the defaults, which the shortened limit above would otherwise leave unchecked.
    EXPECT_EQ(TranscriberOptions{}.connect_timeout_ms, 10'000);
    EXPECT_EQ(TranscriberOptions{}.read_timeout_ms, 60'000);
}

TEST_F(DictationTest, WithoutAnActiveProfileNothingIsSent) {
    // The credentials from the set-up stay in place. What is missing is the setting that names the
    // active profile, and that alone must stop the request.
    auto settings = must(app.handle().stores().open("settings.json"));
    (void)settings->remove("activeProfileId");
    must(settings->save());
    auto const text =
        dictate(::tavro::test::spoken(folder, ::tavro::test::test_sentences()[3], "en-us").samples, 1, 16'000);
    ASSERT_FALSE(text);
    // Said as such and never retried: no service is at fault.
    EXPECT_EQ(text.error().message, "You are signed out. Sign in, then start capture again.");
    EXPECT_TRUE(waits.waits_ms().empty());
    EXPECT_EQ(vendor->whisper_attempts(), 0U);
}

// Goes through the command table, as the argument checks happen there and not in the function that
// `dictate` calls.
TEST_F(DictationTest, TheCommandRefusesSamplesThatAreNotIntegersAndSendsNothing) {
    CommandDispatcher dispatcher(command_table(), app.handle());
    HeadlessCaller caller(dispatcher);
    // In turn: a fraction, a number above 32,767 and so too large for a 16-bit sample, a missing
    // channel count, and a string in place of the list. One bad sample is enough to refuse the
    // call; it is neither rounded nor clamped.
    for (auto const& arguments : {json{{"samples", {1, 2.5}}, {"channels", 1}, {"sampleRate", 16'000}},
                                  json{{"samples", {1, 40'000}}, {"channels", 1}, {"sampleRate", 16'000}},
                                  json{{"samples", {1, 2}}, {"sampleRate", 16'000}},
                                  json{{"samples", "abc"}, {"channels", 1}, {"sampleRate", 16'000}}}) {
        auto const answer = caller.call("transcribe_pcm", arguments);
        ASSERT_FALSE(answer.resolved()) << arguments.dump();
        // The rejection names the command, so the caller can tell which call was refused.
        EXPECT_NE(answer.value().get<std::string>().find("transcribe_pcm"), std::string::npos) << answer.json;
    }
    // The counterpart to the refusals: 0.2 seconds of silence with valid arguments resolves to an
    // empty text, and still nothing is sent.
    auto const silent =
        caller.call("transcribe_pcm", json{{"samples", Samples(3'200, 0)}, {"channels", 1}, {"sampleRate", 16'000}});
    ASSERT_TRUE(silent.resolved()) << silent.json;
    EXPECT_EQ(silent.value(), "");
    EXPECT_EQ(vendor->whisper_attempts(), 0U);
}

}  // namespace
}  // namespace tavro::meetings
