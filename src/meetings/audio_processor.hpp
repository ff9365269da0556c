#pragma once
// The microphone clean-up of meeting capture: WebRTC's audio processing (high-pass filter, noise
// suppression, adaptive digital gain; no echo canceller) over 10 ms frames of 16 kHz mono. Far-end
// audio can be fed as the render reference. Owned by one task; frames go through in order.
//
// This build's engine is the 0.3 release: it has no second-generation gain controller and no
// residual echo detector, so the gain is its adaptive digital mode with the closest settings
// (target 5 dB below full scale for the 5 dB headroom, a 15 dB compression gain for the initial
// gain, the limiter on); there is no echo detector.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavro::meetings {

inline constexpr std::size_t kApmFrameSamples = 160;

struct ApmDiagnostics {
    bool initialized = true;
    bool active = true;
    bool echo_canceller_enabled = false;
    std::uint64_t render_frame_count = 0;
    std::uint64_t capture_frame_count = 0;
    std::uint64_t processed_sample_count = 0;
    std::optional<std::string> last_error;

    bool operator==(ApmDiagnostics const&) const = default;
};
// {"initialized", "active", "echoCancellerEnabled", "renderFrameCount", "captureFrameCount",
// "processedSampleCount", "lastError"} in this order.
void to_json(nlohmann::ordered_json& out, ApmDiagnostics const& diagnostics);

// s / 32767 limited to [-1, 1]; back: limited, × 32767, rounded half away from zero.
float apm_sample_to_float(std::int16_t sample);
std::int16_t apm_float_to_sample(float value);

class MeetingAudioProcessor {
public:
    MeetingAudioProcessor();
    ~MeetingAudioProcessor();
    MeetingAudioProcessor(MeetingAudioProcessor const&) = delete;
    MeetingAudioProcessor& operator=(MeetingAudioProcessor const&) = delete;

    // The cleaned samples of every whole frame now queued (a multiple of 160); the rest waits.
    // A frame the engine refuses is dropped and its error kept. Logged: the first failure, each
    // change of its text, and otherwise at most one line a minute with the count since.
    std::vector<std::int16_t> process_capture(std::span<std::int16_t const> samples);
    void accept_render_reference(std::span<std::int16_t const> samples);
    ApmDiagnostics diagnostics() const { return m_diagnostics; }
    std::size_t queued_capture() const { return m_capture.size(); }

#ifdef TAVRO_TEST_BUILD
    // The next engine call fails with this code, once.
    void fail_next_call_for_testing(int code) { m_fail_next = code; }
    // Every engine call from now on fails with this code.
    void fail_every_call_for_testing(int code) { m_fail_always = code; }
#endif

private:
    struct Engine;
    int engine_error(int code);
    void warn_engine_failure(char const* side, std::string const& text);
    std::unique_ptr<Engine> m_engine;
    std::vector<std::int16_t> m_capture;
    std::vector<std::int16_t> m_render;
    ApmDiagnostics m_diagnostics;
    std::optional<int> m_fail_next;
    std::optional<int> m_fail_always;
    std::string m_warned_text;
    std::chrono::steady_clock::time_point m_warned_at{};
    std::uint64_t m_unwarned = 0;
};

}  // namespace tavro::meetings
