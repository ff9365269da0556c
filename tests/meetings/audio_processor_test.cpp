// The microphone clean-up on the real engine: framing and queues, the render path, the sample
// conversions, a refused frame, the diagnostics record, and a mains hum mixed into real speech
// clearly weaker afterwards (measured by sox).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/audio_processor.hpp"
#include "support/log_capture.hpp"
#include "support/spoken_audio.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::meetings {
namespace {

using Samples = std::vector<std::int16_t>;

// Input is cut into frames of 160 samples, and whatever does not fill one stays queued for the
// next call. The first 100 samples give nothing, and 60 more complete one frame and leave the
// queue empty. The 400 after that make two frames (320 samples) and leave 80 waiting.
TEST(AudioProcessor, WholeFramesComeOutAndTheRestWaits) {
    MeetingAudioProcessor processor;
    EXPECT_TRUE(processor.process_capture(Samples(100, 200)).empty());
    EXPECT_EQ(processor.process_capture(Samples(60, 200)).size(), 160U);
    EXPECT_EQ(processor.queued_capture(), 0U);
    EXPECT_EQ(processor.process_capture(Samples(400, -300)).size(), 320U);
    EXPECT_EQ(processor.queued_capture(), 80U);
    // The counters follow what came out, not what went in: 560 samples were handed over, but three
    // frames make 480 and the last 80 are still queued.
    auto const diagnostics = processor.diagnostics();
    EXPECT_EQ(diagnostics.capture_frame_count, 3U);
    EXPECT_EQ(diagnostics.processed_sample_count, 480U);
    EXPECT_EQ(diagnostics.render_frame_count, 0U);
}

TEST(AudioProcessor, RenderInputOnlyRaisesItsCount) {
    MeetingAudioProcessor processor;
    // 500 samples hold three whole frames (480). The 20 left over do not count as a frame.
    processor.accept_render_reference(Samples(500, 1'000));
    auto const diagnostics = processor.diagnostics();
    EXPECT_EQ(diagnostics.render_frame_count, 3U);
    EXPECT_EQ(diagnostics.capture_frame_count, 0U);
    EXPECT_EQ(processor.queued_capture(), 0U);
    // Empty input on an empty queue gives an empty result, so the render samples above did not
    // leak into the capture side.
    EXPECT_TRUE(processor.process_capture({}).empty());
}

TEST(AudioProcessor, SampleConversions) {
    // Both ends of the 16-bit range must land exactly on -1 and 1. The range is lopsided, so one
    // plain division cannot do it: by 32768 the top falls short of 1, by 32767 the bottom passes
    // -1.
    EXPECT_EQ(apm_sample_to_float(-32768), -1.0F);
    EXPECT_EQ(apm_sample_to_float(32767), 1.0F);
    EXPECT_EQ(apm_sample_to_float(0), 0.0F);
    EXPECT_EQ(apm_float_to_sample(1.0F), 32767);
    // The way back reaches 32767 steps on either side, so -32768 does not survive a round trip: it
    // becomes -1.0 and returns as -32767.
    EXPECT_EQ(apm_float_to_sample(-1.0F), -32767);
    // Values beyond full scale are held at the limit. 7.0 × 32767 is 229369, which does not fit in
    // 16 bits.
    EXPECT_EQ(apm_float_to_sample(7.0F), 32767);
    EXPECT_EQ(apm_float_to_sample(-7.0F), -32767);
    EXPECT_EQ(apm_float_to_sample(0.6F / 32767.0F), 1);  // to the nearest
    // Rounding has to be symmetric. Adding a half and cutting off the fraction would turn -0.6
    // into 0.
    EXPECT_EQ(apm_float_to_sample(-0.6F / 32767.0F), -1);
    EXPECT_EQ(apm_float_to_sample(0.4F / 32767.0F), 0);
}

TEST(AudioProcessor, ARefusedFrameIsDroppedAndItsErrorKept) {
    ::tavro::test::LogCapture logs;
    MeetingAudioProcessor processor;
    // Arms a single failure. The 320 samples below make two frames; one is refused and the other
    // passes, so 160 samples come back and the output is shorter than the input.
    processor.fail_next_call_for_testing(-11);
    EXPECT_EQ(processor.process_capture(Samples(320, 100)).size(), 160U);
    auto const diagnostics = processor.diagnostics();
    EXPECT_EQ(diagnostics.capture_frame_count, 1U);
    EXPECT_EQ(diagnostics.processed_sample_count, 160U);
    EXPECT_EQ(diagnostics.last_error, "audio processing error -11");
    // The log line carries the same error text as the diagnostics record, so the two can be
    // matched.
    EXPECT_EQ(logs.lines_containing("WARN [meeting] APM capture processing failed: audio processing error -11").size(),
              1U);
    processor.process_capture(Samples(160, 100));
    EXPECT_EQ(processor.diagnostics().last_error, "audio processing error -11");  // a success keeps it

    // The ordered type keeps keys as they were written, so the dump pins their order as well as
    // their values. The counts are the one good frame from the first call plus the one from the
    // second: 2 frames, 320 samples.
    nlohmann::ordered_json json = processor.diagnostics();
    EXPECT_EQ(json.dump(),
              R"({"initialized":true,"active":true,"echoCancellerEnabled":false,"renderFrameCount":0,)"
              R"("captureFrameCount":2,"processedSampleCount":320,"lastError":"audio processing error -11"})");
}

TEST(AudioProcessor, AnEngineFailingEveryFrameIsLoggedOnceAndAgainOnANewText) {
    ::tavro::test::LogCapture logs;
    MeetingAudioProcessor processor;
    // Unlike the one-shot failure, this one holds for each later frame until another code is set.
    processor.fail_every_call_for_testing(-11);
    for (int i = 0; i < 200; ++i)  // 2 s of 10 ms frames
        processor.process_capture(Samples(160, 100));
    // The searched text stops before the error code, so a repeat under another code would be
    // counted too. 200 equal failures must leave one line.
    EXPECT_EQ(logs.lines_containing("WARN [meeting] APM capture processing").size(), 1U);
    // A different code makes a different text, and that is enough to log again after a single
    // frame.
    processor.fail_every_call_for_testing(-6);
    processor.process_capture(Samples(160, 100));
    EXPECT_EQ(logs.lines_containing("WARN [meeting] APM capture processing failed: audio processing error -6").size(),
              1U);
    EXPECT_EQ(processor.diagnostics().capture_frame_count, 0U);
}

TEST(AudioProcessor, AMainsHumUnderSpeechIsClearlyWeakerAfterwards) {
    test::TempAppData home;
    auto const folder = home.root() / "speech";
    test::Recording recording(16'000, 1);
    recording.pause(300);
    for (auto const& sentence : test::test_sentences())
        recording.speech(test::spoken(folder, sentence, "en-us")).pause(400);
    auto mixed = recording.audio;
    for (std::size_t i = 0; i < mixed.samples.size(); ++i) {
        // 50 Hz at 16000 samples a second repeats every 320 samples, with a peak of 2000.
        double const hum = 2'000.0 * std::sin(2.0 * std::numbers::pi * 50.0 * static_cast<double>(i) / 16'000.0);
        // Speech plus hum can leave the 16-bit range, and converting such a double to an integer
        // is undefined, so the sum is clamped first.
        mixed.samples[i] = static_cast<std::int16_t>(std::clamp(mixed.samples[i] + hum, -32768.0, 32767.0));
    }
    MeetingAudioProcessor processor;
    test::PcmAudio cleaned;
    cleaned.samples = processor.process_capture(mixed.samples);
    // The filters settle in the first second; measure after it, on both.
    test::PcmAudio before;
    // A last partial frame stays in the processor, so the cleaned audio can be shorter than the
    // mix. Ending both at the cleaned length compares the same stretch of time.
    before.samples.assign(mixed.samples.begin() + 16'000,
                          mixed.samples.begin() + static_cast<std::ptrdiff_t>(cleaned.samples.size()));
    cleaned.samples.erase(cleaned.samples.begin(), cleaned.samples.begin() + 16'000);
    double const hum_before = test::low_band_rms_db(folder, before, 80);
    double const hum_after = test::low_band_rms_db(folder, cleaned, 80);
    RecordProperty("hum_db", std::to_string(hum_before) + " -> " + std::to_string(hum_after));
    // A drop of 10 dB leaves less than a third of the amplitude (a factor of about 0.32).
    EXPECT_LT(hum_after, hum_before - 10.0) << hum_before << " dB before, " << hum_after << " dB after";
}

}  // namespace
}  // namespace tavro::meetings
