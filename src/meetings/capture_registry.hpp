#pragma once
// Which meetings are being captured right now: one slot per meeting id, owning the sources, the
// worker tasks, the counters and the remote audio kept for diarization after the call. The
// sources come from a `CaptureSources` (the app's: meetings/sound_server_sources.hpp).
//
// Three maps, each behind its own lock; nothing holds two at once, and no lock is held across a
// wait or an open. `start` reserves its slot ("starting": not active, not pausable) and opens the
// sources outside the lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "core/timeout.hpp"
#include "meetings/audio_capture.hpp"
#include "meetings/audio_processor.hpp"
#include "meetings/audio_routing.hpp"
#include "meetings/capture_stream.hpp"
#include "meetings/gateway_transcriber.hpp"
#include "meetings/meeting_records.hpp"
#include "meetings/segment_emission.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::meetings {

inline constexpr char kMicUnsupportedDetail[] = "native microphone capture is not compiled for this platform";
// A start refused by a sound server that answered but offers neither a source nor a sink.
inline constexpr char kStoppedWhileStartingDetail[] = "the capture was stopped before it started";
inline constexpr char kNoRecordingDevicesPrefix[] = "no microphone or system audio to record: ";
inline constexpr std::chrono::milliseconds kCaptureStopLimit{5'000};

// An open microphone: frames arrive on its channel until stop() (blocking, may take long).
class NativeMicSource {
public:
    virtual ~NativeMicSource();
    virtual std::shared_ptr<MicHealth> health() = 0;
    virtual void stop() = 0;
};

class SystemAudioSource {
public:
    virtual ~SystemAudioSource();
    virtual void stop() = 0;
};

struct OpenedMic {
    std::shared_ptr<NativeMicSource> source;
    Receiver<PcmFrame> frames;
};
struct OpenedSystemAudio {
    std::shared_ptr<SystemAudioSource> source;
    Receiver<PcmFrame> frames;
};

// The two openers; 16 kHz mono frames on unbounded channels.
class CaptureSources {
public:
    virtual ~CaptureSources();
    virtual std::expected<OpenedMic, CaptureError> open_native_mic() = 0;
    virtual std::optional<OpenedSystemAudio> open_system_audio() = 0;
};

// This platform's: no microphone ("native microphone capture is not compiled for this platform")
// and no system audio (logged at Info).
std::shared_ptr<CaptureSources> platform_capture_sources();

struct CaptureIngressSummary {
    std::uint64_t push_frames = 0;
    std::uint64_t accepted_push_frames = 0;
    std::uint64_t dropped_push_frames = 0;
    std::uint64_t dropped_push_samples = 0;
    bool operator==(CaptureIngressSummary const&) const = default;
};

struct CaptureStopSummary {
    bool had_capture = false;
    bool native_mic_ready = false;
    std::uint64_t native_mic_disconnects = 0;
    bool system_audio_ready = false;
    bool apm_ready = false;
    bool apm_active = false;
    std::uint64_t mic_source_frames = 0;
    std::uint64_t system_source_frames = 0;
    std::uint64_t level_events = 0;
    std::uint64_t push_frames = 0;
    std::uint64_t accepted_push_frames = 0;
    std::uint64_t dropped_push_frames = 0;
    std::uint64_t dropped_push_samples = 0;
    std::uint64_t frames = 0;
    std::uint64_t samples = 0;
    std::uint64_t speech_frames = 0;
    std::uint64_t chunks = 0;
    std::uint64_t emitted_segments = 0;
    std::uint64_t emitted_gaps = 0;
    ApmDiagnostics apm = idle_apm();
    std::optional<std::string> transcription_error;

    // No `lastError`, every flag false, every count 0.
    static ApmDiagnostics idle_apm();
};

// The stream counters copied, transcription_error under its lock; everything else as given.
CaptureStopSummary summarize_stream_stats(CaptureStreamStats const& stats, CaptureSourceStats const& sources,
                                          CaptureIngressSummary const& ingress, ApmDiagnostics const& apm,
                                          bool had_capture);

struct ActiveCapture {
    Runtime* runtime = nullptr;  // the source stops run on its blocking pool
    std::shared_ptr<NativeMicSource> mic_source;
    std::shared_ptr<SystemAudioSource> system_source;
    std::vector<TaskHandle> workers;  // in spawn order
    std::shared_ptr<RemoteAudioBuffer> them_audio;
    std::shared_ptr<CaptureStreamStats> stats;
    std::shared_ptr<CaptureSourceStats> source_stats;
    std::shared_ptr<SharedApmDiagnostics> apm_diagnostics;
    std::shared_ptr<MicHealth> mic_health;
    std::optional<TaskHandle> mic_health_watcher;
    bool renderer_push_enabled = false;
    bool native_mic_ready = false;
    bool system_audio = false;
};

struct StartingCapture {
    bool stop_requested = false;  // a stop came while the sources opened: the start gives up
};
struct StoppingCapture {};
using CaptureSlot = std::variant<ActiveCapture, StartingCapture, StoppingCapture>;

// What a registry needs besides its sources; tests shorten or redirect these.
struct CaptureRegistryOptions {
    TranscriberOptions transcriber;          // both streams' speech-to-text
    TimerSource* timers = &steady_timers();  // the stop's waits and the streams' retry waits
    // The last stop's remote audio is dropped when not taken within this long: the page asks
    // right after a stop or never.
    std::chrono::milliseconds kept_audio_expiry{std::chrono::minutes(2)};
};

class CaptureRegistry {
public:
    explicit CaptureRegistry(std::shared_ptr<CaptureSources> sources = platform_capture_sources(),
                             CaptureRegistryOptions options = {});
    ~CaptureRegistry();
    CaptureRegistry(CaptureRegistry const&) = delete;
    CaptureRegistry& operator=(CaptureRegistry const&) = delete;

    // Blocking: callers run it as a blocking job. Success also when the slot is occupied (also by a
    // start still opening). Refused when neither source opens: "no sound server answered: {}",
    // kNoRecordingDevicesPrefix and the microphone's error, or "native microphone capture
    // unavailable: {}" for any other opener's refusal.
    std::expected<void, std::string> start(AppHandle& app, std::string const& meeting_id);
    // Never fails. Each source stop is waited for at most 5 s; each worker until it has
    // transcribed what it held at the stop, at most one chunk's transcription limit (its
    // attempts at the transcriber's request limits and the waits between them); then detached.
    boost::asio::awaitable<CaptureStopSummary> stop(std::string meeting_id);
    // As stop, with `limit` for the source stops and `worker_limit` (default `limit`) for the workers.
    boost::asio::awaitable<CaptureStopSummary> stop_with_timeout(
        std::string meeting_id, std::chrono::milliseconds limit,
        std::optional<std::chrono::milliseconds> worker_limit = std::nullopt);
    std::chrono::milliseconds worker_stop_limit() const;

    std::optional<ActiveCapture> begin_stop(std::string const& meeting_id);
    void finish_stop(std::string const& meeting_id);

    bool set_paused(std::string const& meeting_id, bool paused);
    bool is_active(std::string const& meeting_id) const;
    std::optional<bool> is_paused(std::string const& meeting_id) const;
    bool push_frame(std::string const& meeting_id, PcmFrame frame, Speaker speaker);
    CaptureIngressSummary take_ingress_summary(std::string const& meeting_id);
    std::optional<std::vector<std::int16_t>> take_finished_them_audio(std::string const& meeting_id);
    TranscriberOptions const& transcriber_options() const { return m_options.transcriber; }

private:
    boost::asio::awaitable<CaptureStopSummary> stop_capture(std::string meeting_id, ActiveCapture capture,
                                                            std::chrono::milliseconds limit,
                                                            std::chrono::milliseconds worker_limit);

    std::shared_ptr<CaptureSources> m_sources;
    CaptureRegistryOptions m_options;
    mutable std::mutex m_slots_mutex;
    std::map<std::string, CaptureSlot> m_slots;
    std::mutex m_ingress_mutex;
    std::map<std::string, CaptureIngressSummary> m_ingress;
    struct KeptRemoteAudio {
        std::mutex mutex;
        std::map<std::string, std::vector<std::int16_t>> by_meeting;  // at most one
        std::uint64_t generation = 0;  // which stop kept it: an expiry drops only its own
    };
    std::shared_ptr<KeptRemoteAudio> m_kept = std::make_shared<KeptRemoteAudio>();
    // Holds the store, not the registry, so it may outlive the registry.
    static boost::asio::awaitable<void> drop_kept_audio_later(std::shared_ptr<KeptRemoteAudio> kept,
                                                              std::uint64_t generation,
                                                              std::chrono::milliseconds expiry, TimerSource& timers);
};

// A transcription error as the stop's log line prints it: None, or Some("...") with the text
// quoted and escaped.
std::string debug_text(std::optional<std::string> const& text);

}  // namespace tavro::meetings
