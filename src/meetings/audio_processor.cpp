// The one file that includes the engine's headers (compiled on its own, with their settings).
#include "meetings/audio_processor.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <nlohmann/json.hpp>

#include "meetings/meeting_log.hpp"

namespace tavro::meetings {

// Defined here so that the header needs no WebRTC type; the class holds it through a pointer to an
// incomplete type.
struct MeetingAudioProcessor::Engine {
    std::unique_ptr<webrtc::AudioProcessing> apm;
};

namespace {

// Tied to kApmFrameSamples: the engine takes 10 ms per call, which at 16000 Hz is 160 samples.
// Change one and the other must follow.
constexpr int kRate = 16'000;
// The engine takes this as a positive distance below full scale, so 5 means -5 dBFS.
constexpr int kTargetLevelDbfs = 5;
constexpr int kCompressionGainDb = 15;

std::unique_ptr<webrtc::AudioProcessing> make_engine() {
    webrtc::Config config;
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->high_pass_filter()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->set_target_level_dbfs(kTargetLevelDbfs);
    apm->gain_control()->set_compression_gain_db(kCompressionGainDb);
    apm->gain_control()->enable_limiter(true);
    apm->gain_control()->Enable(true);
    // ApmDiagnostics reports the echo canceller as off through a fixed default, not by asking the
    // engine, so the two must change together.
    apm->echo_cancellation()->Enable(false);
    return apm;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, ApmDiagnostics const& diagnostics) {
    out = nlohmann::ordered_json::object();
    out["initialized"] = diagnostics.initialized;
    out["active"] = diagnostics.active;
    out["echoCancellerEnabled"] = diagnostics.echo_canceller_enabled;
    out["renderFrameCount"] = diagnostics.render_frame_count;
    out["captureFrameCount"] = diagnostics.capture_frame_count;
    out["processedSampleCount"] = diagnostics.processed_sample_count;
    out["lastError"] = diagnostics.last_error ? nlohmann::ordered_json(*diagnostics.last_error) : nullptr;
}

// Dividing by 32767 puts -32768 just below -1, hence the clamp; that one value comes back from
// apm_float_to_sample as -32767.
float apm_sample_to_float(std::int16_t sample) {
    return std::clamp(static_cast<float>(sample) / 32767.0F, -1.0F, 1.0F);
}

std::int16_t apm_float_to_sample(float value) {
    double const scaled = std::round(static_cast<double>(std::clamp(value, -1.0F, 1.0F)) * 32767.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

MeetingAudioProcessor::MeetingAudioProcessor() : m_engine(std::make_unique<Engine>(Engine{make_engine()})) {}

// Has to stand after Engine's definition, because destroying the unique_ptr needs the complete
// type.
MeetingAudioProcessor::~MeetingAudioProcessor() = default;

// Passes the engine's code through unless a test has set a failure. The engine call has already
// run by then, as its result is the argument. A one-shot code is used up here even when the
// permanent one overrides it.
int MeetingAudioProcessor::engine_error(int code) {
    if (m_fail_next) {
        code = *m_fail_next;
        m_fail_next.reset();
    }
    if (m_fail_always) code = *m_fail_always;
    return code;
}

void MeetingAudioProcessor::warn_engine_failure(char const* side, std::string const& text) {
    // An engine that keeps failing fails every 10 ms frame: one line each would flood the log.
    auto const now = std::chrono::steady_clock::now();
    // The side is part of the compared text, so the same error code on capture and on render
    // counts as two different failures.
    std::string const line = std::string(side) + ": " + text;
    if (line != m_warned_text) {
        meeting_log().warn("[meeting] APM {} processing failed: {}", side, text);
        m_warned_text = line;
        m_warned_at = now;
        m_unwarned = 0;
        return;
    }
    // Counts the current frame too. At 100 failing frames a second, the line after a minute
    // reports about 6000. A success in between does not clear the remembered text, so the same
    // failure later continues the count.
    ++m_unwarned;
    if (now - m_warned_at < std::chrono::minutes(1)) return;
    meeting_log().warn("[meeting] APM {} processing still failing: {} ({} frames since the last line)", side, text,
                       m_unwarned);
    m_warned_at = now;
    m_unwarned = 0;
}

std::vector<std::int16_t> MeetingAudioProcessor::process_capture(std::span<std::int16_t const> samples) {
    m_capture.insert(m_capture.end(), samples.begin(), samples.end());
    std::vector<std::int16_t> out;
    webrtc::StreamConfig const stream(kRate, 1);
    std::array<float, kApmFrameSamples> frame{};
    std::size_t taken = 0;
    // Walks the queue by offset and leaves a remainder shorter than a frame: of 400 queued samples
    // two frames are taken and 80 wait for the next call.
    for (; m_capture.size() - taken >= kApmFrameSamples; taken += kApmFrameSamples) {
        for (std::size_t i = 0; i < kApmFrameSamples; ++i)
            frame[i] = apm_sample_to_float(m_capture[taken + i]);
        // Input and output are the same buffer, so after a successful call the frame holds the
        // cleaned audio.
        float* channel = frame.data();
        int const code = engine_error(m_engine->apm->ProcessStream(&channel, stream, stream, &channel));
        if (code != webrtc::AudioProcessing::kNoError) {
            m_diagnostics.last_error = fmt::format("audio processing error {}", code);
            warn_engine_failure("capture", *m_diagnostics.last_error);
            // The loop's step still runs, so a refused frame is skipped, not retried, and the
            // output is 160 samples shorter than the input taken.
            continue;
        }
        ++m_diagnostics.capture_frame_count;
        m_diagnostics.processed_sample_count += kApmFrameSamples;
        for (float const value : frame)
            out.push_back(apm_float_to_sample(value));
    }
    // Erased once after the loop, so the remaining samples are shifted a single time however many
    // frames went through.
    m_capture.erase(m_capture.begin(), m_capture.begin() + static_cast<std::ptrdiff_t>(taken));
    return out;
}

// Same framing as process_capture with a queue of its own, so the remainders of the two sides
// don't mix. The engine's output for this side is discarded, and only the render count grows.
void MeetingAudioProcessor::accept_render_reference(std::span<std::int16_t const> samples) {
    m_render.insert(m_render.end(), samples.begin(), samples.end());
    webrtc::StreamConfig const stream(kRate, 1);
    std::array<float, kApmFrameSamples> frame{};
    std::size_t taken = 0;
    for (; m_render.size() - taken >= kApmFrameSamples; taken += kApmFrameSamples) {
        for (std::size_t i = 0; i < kApmFrameSamples; ++i)
            frame[i] = apm_sample_to_float(m_render[taken + i]);
        float* channel = frame.data();
        int const code = engine_error(m_engine->apm->ProcessReverseStream(&channel, stream, stream, &channel));
        if (code != webrtc::AudioProcessing::kNoError) {
            m_diagnostics.last_error = fmt::format("audio processing error {}", code);
            warn_engine_failure("render", *m_diagnostics.last_error);
            continue;
        }
        ++m_diagnostics.render_frame_count;
    }
    m_render.erase(m_render.begin(), m_render.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace tavro::meetings
