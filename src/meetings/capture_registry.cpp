/*
 * Runs the captures, one slot per meeting id, and wires their audio through worker tasks. A slot
 * goes from starting to active to stopping and is then erased; a second start finds it occupied in
 * any of these states. Start opens the sources, then connects microphone frames through the
 * clean-up stream to the "me" stream and system audio to the "them" stream. Stop closes the
 * sources, waits for the workers within limits and folds their shared counters into a summary.
 * Slots, push counters and kept remote audio each have their own mutex.
 */
#include "meetings/capture_registry.hpp"

#include <bit>
#include <utility>

#include <fmt/format.h>

#include "core/app_handle.hpp"
#include "core/run_blocking.hpp"
#include "meetings/e2e_capture_injection.hpp"
#include "meetings/meeting_log.hpp"

namespace tavro::meetings {

NativeMicSource::~NativeMicSource() = default;
SystemAudioSource::~SystemAudioSource() = default;
CaptureSources::~CaptureSources() = default;

namespace {

// Opens neither source. A registry built on it therefore refuses each new start with the
// microphone's Unsupported error.
class PlatformCaptureSources final : public CaptureSources {
public:
    std::expected<OpenedMic, CaptureError> open_native_mic() override {
        return std::unexpected(CaptureError{.kind = CaptureError::Kind::Unsupported, .message = kMicUnsupportedDetail});
    }
    // Missing system audio is an empty optional and not an error, because a capture can go on with
    // the microphone alone.
    std::optional<OpenedSystemAudio> open_system_audio() override {
        meeting_log().info("[meeting] system-audio capture unsupported on this platform");
        return std::nullopt;
    }
};

// Waits on a copy of the handle: a detached wait must not refer to the stopping capture.
boost::asio::awaitable<void> task_ended(TaskHandle task) { co_await task.wait(); }

// Source stops may block, so they run on the blocking pool. The job holds its own shared_ptr: when
// the limit passes first, the caller goes on with a Timeout error while the stop may still be
// running on a live source.
template <class Source>
boost::asio::awaitable<Result<void>> stop_source(Runtime& runtime, std::shared_ptr<Source> source,
                                                 std::chrono::milliseconds limit, TimerSource& timers) {
    auto job = run_blocking(runtime.blocking_executor(), [source = std::move(source)] {
        source->stop();
        return Result<void>{};
    });
    auto stopped = co_await race_timer_detached(std::move(job), limit, timers);
    co_return stopped;
}

// The wording depends on the kind of failure: a missing sound server is reported as is, an
// unavailable device gets its own prefix, and the remaining kinds fall through to the general
// sentence after the switch.
std::string start_refusal(CaptureError const& mic) {
    switch (mic.kind) {
        case CaptureError::Kind::NoSoundServer:
            return mic.text();
        case CaptureError::Kind::DeviceUnavailable:
            return std::string(kNoRecordingDevicesPrefix) + mic.text();
        case CaptureError::Kind::PermissionDenied:
        case CaptureError::Kind::Unsupported:
            break;
    }
    return "native microphone capture unavailable: " + mic.text();
}

// Lets the stop path log a timeout; other errors from a wait are passed over and the stop
// continues.
bool timed_out(Result<void> const& waited) { return !waited && waited.error().kind == ErrorKind::Timeout; }

}  // namespace

std::shared_ptr<CaptureSources> platform_capture_sources() { return std::make_shared<PlatformCaptureSources>(); }

// Describes a capture without a running clean-up stage. The flags are cleared explicitly, so the
// result does not depend on the struct's defaults. Used before a microphone is wired and for stops
// that find no capture.
ApmDiagnostics CaptureStopSummary::idle_apm() {
    ApmDiagnostics apm;
    apm.initialized = false;
    apm.active = false;
    apm.echo_canceller_enabled = false;
    return apm;
}

// Keeps the log entry on one line and makes absent and empty distinguishable: no text gives None,
// an empty one gives Some(""), and a"b gives Some("a\"b").
std::string debug_text(std::optional<std::string> const& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    for (char const c : *text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    out += "\")";
    return out;
}

// Each counter is loaded separately, so while a worker is still running the numbers can be a few
// frames apart. The microphone's readiness and disconnects and the system audio's readiness are
// not known here; stop_capture fills them in afterwards.
CaptureStopSummary summarize_stream_stats(CaptureStreamStats const& stats, CaptureSourceStats const& sources,
                                          CaptureIngressSummary const& ingress, ApmDiagnostics const& apm,
                                          bool had_capture) {
    CaptureStopSummary out;
    out.had_capture = had_capture;
    out.apm_ready = apm.initialized;
    out.apm_active = apm.active;
    out.mic_source_frames = sources.mic_source_frames.load();
    out.system_source_frames = sources.system_source_frames.load();
    out.level_events = sources.level_events.load();
    out.push_frames = ingress.push_frames;
    out.accepted_push_frames = ingress.accepted_push_frames;
    out.dropped_push_frames = ingress.dropped_push_frames;
    out.dropped_push_samples = ingress.dropped_push_samples;
    out.frames = stats.frames.load();
    out.samples = stats.samples.load();
    out.speech_frames = stats.speech_frames.load();
    out.chunks = stats.chunks.load();
    out.emitted_segments = stats.emitted_segments.load();
    out.emitted_gaps = stats.emitted_gaps.load();
    out.apm = apm;
    out.transcription_error = stats.transcription_error();
    return out;
}

CaptureRegistry::CaptureRegistry(std::shared_ptr<CaptureSources> sources, CaptureRegistryOptions options)
    : m_sources(std::move(sources)), m_options(std::move(options)) {}

CaptureRegistry::~CaptureRegistry() = default;

// Works in three steps: reserve the slot, open the sources without the lock, then take the lock
// again to wire and publish the capture. An error leaves no slot behind. The call blocks while the
// sources open, so it belongs on a blocking thread.
std::expected<void, std::string> CaptureRegistry::start(AppHandle& app, std::string const& meeting_id) {
    meeting_log().info("[meeting] capture registry start requested for {}", meeting_id);
    // The local speaker's stream asks for plain text, the remote one for speaker-separated
    // segments. Both are created before the slot is reserved, and both streams write to the same
    // sink.
    std::shared_ptr<ChunkTranscriber> const me_transcriber =
        GatewayTranscriber::with_mode(app, TranscriptionMode::Text, m_options.transcriber);
    std::shared_ptr<ChunkTranscriber> const them_transcriber =
        GatewayTranscriber::with_mode(app, TranscriptionMode::Diarized, m_options.transcriber);
    std::shared_ptr<SegmentSink> const sink = std::make_shared<DbEmitSink>(app);

    // The slot is reserved under the lock and the sources opened outside it: a connect can take
    // seconds, and pause, the questions and other meetings' starts must not queue behind it.
    {
        std::lock_guard slots_lock(m_slots_mutex);
        // A repeated start is answered as success and leaves the existing slot alone, even when
        // that slot is still starting or already stopping.
        if (m_slots.contains(meeting_id)) {
            meeting_log().warn("[meeting] capture start ignored; slot already occupied for {}", meeting_id);
            return {};
        }
        m_slots.emplace(meeting_id, StartingCapture{});
    }
    auto system = m_sources->open_system_audio();
    bool const system_audio = system.has_value();
    auto mic = m_sources->open_native_mic();
    // One source is enough; the start fails when both are missing. System audio gives no reason
    // for its absence, so the refusal is built from the microphone's error.
    if (!mic && !system_audio) {
        // Frees the reservation, otherwise later starts for this meeting would be taken as already
        // running.
        finish_stop(meeting_id);
        return std::unexpected(start_refusal(mic.error()));
    }
    if (!mic) {
        meeting_log().warn("[meeting] native mic unavailable for {}; continuing system-audio-only: {}", meeting_id,
                           mic.error().text());
    }

    // The rest only spawns, so it runs under the lock: a stop asked meanwhile is seen here, or
    // finds the capture active.
    std::unique_lock slots_lock(m_slots_mutex);
    auto const found = m_slots.find(meeting_id);
    auto const* starting = found == m_slots.end() ? nullptr : std::get_if<StartingCapture>(&found->second);
    // begin_stop sets this flag when a stop arrives during the opening. The slot is erased and the
    // lock released before the sources are stopped, so a slow stop does not hold up calls for
    // other meetings.
    if (starting != nullptr && starting->stop_requested) {
        m_slots.erase(found);
        slots_lock.unlock();
        if (mic) mic->source->stop();
        if (system) system->source->stop();
        meeting_log().info("[meeting] capture for {} stopped while its sources opened", meeting_id);
        return std::unexpected(std::string(kStoppedWhileStartingDetail));
    }
    Runtime& runtime = app.runtime();
    ActiveCapture capture;
    capture.runtime = &runtime;
    capture.native_mic_ready = mic.has_value();
    capture.system_audio = system_audio;
    if (mic) {
        capture.mic_source = mic->source;
        capture.mic_health = mic->source->health();
        // A source may offer no health record. Then there is nothing to watch, and the stop takes
        // the microphone's readiness from the start alone.
        if (capture.mic_health) {
            capture.mic_health_watcher = runtime.spawn_cancellable(
                watch_mic_health(app, meeting_id, capture.mic_health), "meeting mic health watcher");
        }
    }
    // Both streams get this same counter, so the meeting's segments draw on one sequence and not
    // on two that overlap.
    auto next_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    capture.stats = std::make_shared<CaptureStreamStats>();
    capture.source_stats = std::make_shared<CaptureSourceStats>();
    capture.apm_diagnostics = std::make_shared<SharedApmDiagnostics>();
    capture.apm_diagnostics->value = CaptureStopSummary::idle_apm();
    {
        std::lock_guard ingress_lock(m_ingress_mutex);
        // Starts the push counters from zero: frames dropped for this id before now, for instance
        // while the sources opened, do not show up in this capture's summary. The ingress mutex is
        // taken inside the slots mutex here, so code that needs both must keep that order.
        m_ingress[meeting_id] = CaptureIngressSummary{};
    }

    std::optional<Sender<ApmInput>> apm_sender;
    if (mic) {
        auto [me_sender, me_receiver] = make_unbounded_channel<PcmFrame>();
        auto [apm_in, apm_out] = make_unbounded_channel<ApmInput>();
        {
            std::lock_guard apm_lock(capture.apm_diagnostics->mutex);
            // Written before the clean-up worker is spawned, so anything the worker records later
            // is not overwritten by this initial state.
            ApmDiagnostics ready;
            ready.initialized = true;
            ready.active = true;
            ready.echo_canceller_enabled = false;
            capture.apm_diagnostics->value = ready;
        }
        // The "me" stream reads what the clean-up stage sends, not the raw microphone. It gets no
        // remote audio buffer, and its policy does not retry an empty transcript.
        capture.workers.push_back(runtime.spawn_cancellable(
            run_capture_stream(CaptureStreamInputs{.meeting_id = meeting_id,
                                                   .policy = TranscribeRetryPolicy::text_stream(),
                                                   .frames = std::move(me_receiver),
                                                   .transcriber = me_transcriber,
                                                   .next_seq = next_seq,
                                                   .sink = sink,
                                                   .stats = capture.stats,
                                                   .config = ChunkerConfig::meeting_capture(),
                                                   .them_audio = nullptr,
                                                   .speaker = Speaker::Me,
                                                   .timers = m_options.timers}),
            "meeting capture stream me"));
        capture.workers.push_back(
            runtime.spawn_cancellable(run_mic_apm_stream(MicApmStreamInputs{.app = &app,
                                                                            .meeting_id = meeting_id,
                                                                            .input = std::move(apm_out),
                                                                            .me = std::move(me_sender),
                                                                            .stats = capture.source_stats,
                                                                            .diagnostics = capture.apm_diagnostics}),
                                      "meeting mic clean-up"));
        // The route works with its own sender, while the original moves on to apm_sender for the
        // system route. The clean-up input can end only when all of its senders are gone.
        capture.workers.push_back(runtime.spawn_cancellable(
            route_mic_to_apm(std::move(mic->frames), apm_in, capture.source_stats), "meeting mic route"));
        apm_sender = std::move(apm_in);
    }

    // Created even without system audio, because the stop locks this buffer without a null check.
    capture.them_audio = std::make_shared<RemoteAudioBuffer>();
    if (system) {
        capture.system_source = system->source;
        auto [them_sender, them_receiver] = make_unbounded_channel<PcmFrame>();
        // Set in this branch alone: pushed frames need both the injection switch and a system
        // source. The switch is read once, so changing it later does not affect a running capture.
        capture.renderer_push_enabled = e2e_capture_injection_enabled();
        capture.workers.push_back(runtime.spawn_cancellable(
            run_capture_stream(CaptureStreamInputs{.meeting_id = meeting_id,
                                                   .policy = TranscribeRetryPolicy::diarized_stream(),
                                                   .frames = std::move(them_receiver),
                                                   .transcriber = them_transcriber,
                                                   .next_seq = next_seq,
                                                   .sink = sink,
                                                   .stats = capture.stats,
                                                   .config = ChunkerConfig::meeting_capture(),
                                                   .them_audio = capture.them_audio,
                                                   .speaker = Speaker::Them,
                                                   .timers = m_options.timers}),
            "meeting capture stream them"));
        // With a microphone the system audio also feeds the clean-up stage, and this route takes
        // over the remaining sender. Without one there is no such stage, and frames go to the
        // "them" stream only.
        if (apm_sender) {
            capture.workers.push_back(runtime.spawn_cancellable(
                route_system_to_them_and_apm(std::move(system->frames), std::move(them_sender), std::move(*apm_sender),
                                             capture.source_stats),
                "meeting system route"));
        } else {
            capture.workers.push_back(runtime.spawn_cancellable(
                route_system_to_them(std::move(system->frames), std::move(them_sender), capture.source_stats),
                "meeting system route"));
        }
    }
    // Without system audio the last clean-up sender goes here, so that stream ends with the mic.
    apm_sender.reset();

    // Replaces the reservation while the lock is still held, so other callers see either a
    // starting capture or a fully wired one.
    m_slots.insert_or_assign(meeting_id, std::move(capture));
    slots_lock.unlock();
    meeting_log().info("[meeting] capture registry active for {}; system_audio={}", meeting_id, system_audio);
    return {};
}

// Hands the capture to exactly one stopper. The first call moves it out and leaves a stopping
// marker; a second call finds the marker and gets nothing. If the sources are still opening there
// is nothing to move, so the request is noted for start to find.
std::optional<ActiveCapture> CaptureRegistry::begin_stop(std::string const& meeting_id) {
    std::lock_guard lock(m_slots_mutex);
    auto found = m_slots.find(meeting_id);
    if (found == m_slots.end()) return std::nullopt;
    if (auto* starting = std::get_if<StartingCapture>(&found->second)) starting->stop_requested = true;
    auto* active = std::get_if<ActiveCapture>(&found->second);
    if (active == nullptr) return std::nullopt;
    ActiveCapture capture = std::move(*active);
    // The id stays occupied while the stop runs, which keeps a new start from mixing its counters
    // with this one's.
    found->second = StoppingCapture{};
    return capture;
}

// Erasing an absent id does nothing, so the call needs no check beforehand.
void CaptureRegistry::finish_stop(std::string const& meeting_id) {
    std::lock_guard lock(m_slots_mutex);
    m_slots.erase(meeting_id);
}

// Gives a worker time for a whole chunk with its retries under the configured transcriber, where a
// shorter limit could abandon the last words of a meeting.
std::chrono::milliseconds CaptureRegistry::worker_stop_limit() const {
    // The streams' policies differ only in retrying empty answers, so either bounds both.
    return std::max(chunk_transcription_limit(m_options.transcriber, TranscribeRetryPolicy::text_stream()),
                    chunk_transcription_limit(m_options.transcriber, TranscribeRetryPolicy::diarized_stream()));
}

boost::asio::awaitable<CaptureStopSummary> CaptureRegistry::stop(std::string meeting_id) {
    auto summary = co_await stop_with_timeout(std::move(meeting_id), kCaptureStopLimit, worker_stop_limit());
    co_return summary;
}

// Both limits apply per wait, not to the whole stop. With a limit of 2 s, no worker limit, both
// sources and five workers all hanging, the waits add up to 2 x 2 s + 5 x 2 s = 14 s.
boost::asio::awaitable<CaptureStopSummary> CaptureRegistry::stop_with_timeout(
    std::string meeting_id, std::chrono::milliseconds limit, std::optional<std::chrono::milliseconds> worker_limit) {
    auto capture = begin_stop(meeting_id);
    if (!capture) {
        // No active capture still yields a summary: zero stream counters, plus any pushes dropped
        // under this id. Those drops let the verdict tell "frames arrived without a stream" from
        // "capture was not active".
        CaptureStreamStats const empty;
        CaptureSourceStats const no_sources;
        co_return summarize_stream_stats(empty, no_sources, take_ingress_summary(meeting_id),
                                         CaptureStopSummary::idle_apm(), false);
    }
    auto summary =
        co_await stop_capture(std::move(meeting_id), std::move(*capture), limit, worker_limit.value_or(limit));
    co_return summary;
}

boost::asio::awaitable<CaptureStopSummary> CaptureRegistry::stop_capture(std::string meeting_id, ActiveCapture capture,
                                                                         std::chrono::milliseconds limit,
                                                                         std::chrono::milliseconds worker_limit) {
    TimerSource& timers = *m_options.timers;
    // Cancelled before the microphone is closed, since the closing that follows is deliberate and
    // not a lost device.
    if (capture.mic_health_watcher) capture.mic_health_watcher->cancel();
    // Read before the stop, which closes the microphone and so would always read "not connected".
    bool const mic_ready_at_stop =
        capture.native_mic_ready && (!capture.mic_health || capture.mic_health->connected.load());
    Runtime* const runtime = capture.runtime;
    // Sources are stopped before the workers are awaited: the streams finish when their input
    // ends, so waiting first would use up the limits while audio kept coming.
    if (capture.mic_source) {
        auto stopped = co_await stop_source(*runtime, capture.mic_source, limit, timers);
        if (timed_out(stopped))
            meeting_log().warn("[meeting] native mic source stop timed out for {}; detaching", meeting_id);
    }
    if (capture.system_source) {
        auto stopped = co_await stop_source(*runtime, capture.system_source, limit, timers);
        if (timed_out(stopped))
            meeting_log().warn("[meeting] native source stop timed out for {}; detaching", meeting_id);
    }
    // Each worker has its own bound: they run side by side, so a second one's wait is mostly
    // time it has already used.
    for (auto const& worker : capture.workers) {
        auto drained = co_await race_timer_detached(task_ended(worker), worker_limit, timers);
        if (timed_out(drained))
            meeting_log().warn("[meeting] capture worker drain timed out for {}; detaching", meeting_id);
    }
    capture.workers.clear();
    // Set once the waits are over, also when a worker timed out. Such a worker still shares this
    // stats object and can read the flag.
    capture.stats->stop_answered.store(true);
    auto const ingress = take_ingress_summary(meeting_id);
    ApmDiagnostics apm;
    {
        // A worker left behind by a timeout may still be writing, so the diagnostics are copied
        // under their mutex.
        std::lock_guard lock(capture.apm_diagnostics->mutex);
        apm = capture.apm_diagnostics->value;
    }
    auto summary = summarize_stream_stats(*capture.stats, *capture.source_stats, ingress, apm, true);
    summary.native_mic_ready = mic_ready_at_stop;
    summary.native_mic_disconnects = capture.mic_health ? capture.mic_health->disconnects.load() : 0;
    summary.system_audio_ready = capture.system_audio;
    meeting_log().info(
        "[meeting] capture stop summary for {}: native_mic_ready={} native_mic_disconnects={} system_audio_ready={} "
        "apm_ready={} mic_source_frames={} system_source_frames={} push_frames={} accepted_push_frames={} "
        "dropped_push_frames={} dropped_push_samples={} frames={} speech_frames={} chunks={} emitted_segments={} "
        "emitted_gaps={} transcription_error={}",
        meeting_id, summary.native_mic_ready, summary.native_mic_disconnects, summary.system_audio_ready,
        summary.apm_ready, summary.mic_source_frames, summary.system_source_frames, summary.push_frames,
        summary.accepted_push_frames, summary.dropped_push_frames, summary.dropped_push_samples, summary.frames,
        summary.speech_frames, summary.chunks, summary.emitted_segments, summary.emitted_gaps,
        debug_text(summary.transcription_error));
    std::vector<std::int16_t> them;
    {
        std::lock_guard lock(capture.them_audio->mutex);
        // The swap takes the samples in constant time and leaves the shared buffer valid and empty
        // for a worker that is still appending. Whatever arrives later is not kept.
        them.swap(capture.them_audio->samples);
    }
    if (!them.empty()) {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(m_kept->mutex);
            // Only the latest stop's audio is kept: the page asks for reconciliation right after a
            // stop or not at all, and each buffer can reach 165 MiB.
            m_kept->by_meeting.clear();
            m_kept->by_meeting.emplace(meeting_id, std::move(them));
            // Raised under the same lock as the new entry, so each expiry task knows exactly which
            // audio it was started for.
            generation = ++m_kept->generation;
        }
        runtime->spawn_cancellable(drop_kept_audio_later(m_kept, generation, m_options.kept_audio_expiry, timers),
                                   "meeting kept audio expiry");
    }
    // Comes last: until here the meeting counts as stopping and a new start does not open sources
    // for it.
    finish_stop(meeting_id);
    co_return summary;
}

// Frees kept audio that nobody fetched. It holds the store by shared_ptr, so the store outlives
// the wait. If one stop gets generation 1 and the next generation 2, the first timer wakes, sees 2
// instead of 1 and leaves the newer audio alone; the second timer removes it.
boost::asio::awaitable<void> CaptureRegistry::drop_kept_audio_later(std::shared_ptr<KeptRemoteAudio> kept,
                                                                    std::uint64_t generation,
                                                                    std::chrono::milliseconds expiry,
                                                                    TimerSource& timers) {
    if (!co_await timers.sleep_for(expiry)) co_return;  // cancelled with the run-time
    std::vector<std::int16_t> dropped;
    {
        std::lock_guard lock(kept->mutex);
        if (kept->generation != generation || kept->by_meeting.empty()) co_return;
        // Moved out so that the large buffer is released after the lock, when the coroutine ends.
        // Taking the first entry is enough, as each stop clears the map before adding its own.
        dropped = std::move(kept->by_meeting.begin()->second);
        kept->by_meeting.clear();
    }
    meeting_log().info("[meeting] remote audio of the last stop dropped after {} s untaken ({} samples)",
                       expiry.count() / 1000, dropped.size());
}

// Returns whether there was an active capture to change, not the former state. Setting the same
// value twice succeeds both times. The sources and workers keep running; the shared flag is all
// that changes.
bool CaptureRegistry::set_paused(std::string const& meeting_id, bool paused) {
    std::lock_guard lock(m_slots_mutex);
    auto found = m_slots.find(meeting_id);
    if (found == m_slots.end()) return false;
    auto* active = std::get_if<ActiveCapture>(&found->second);
    if (active == nullptr) return false;
    active->stats->paused.store(paused);
    return true;
}

// Starting and stopping slots count as inactive, although a new start would find them occupied.
bool CaptureRegistry::is_active(std::string const& meeting_id) const {
    std::lock_guard lock(m_slots_mutex);
    auto found = m_slots.find(meeting_id);
    return found != m_slots.end() && std::holds_alternative<ActiveCapture>(found->second);
}

// Empty means there is no active capture to ask, which is different from false, an active capture
// that is not paused.
std::optional<bool> CaptureRegistry::is_paused(std::string const& meeting_id) const {
    std::lock_guard lock(m_slots_mutex);
    auto found = m_slots.find(meeting_id);
    if (found == m_slots.end()) return std::nullopt;
    auto const* active = std::get_if<ActiveCapture>(&found->second);
    if (active == nullptr) return std::nullopt;
    return active->stats->paused.load();
}

// Checks and counts a frame pushed from outside; its samples are measured here but not handed to a
// stream. True means counted as accepted, false counted as dropped, so push_frames grows by one
// either way.
bool CaptureRegistry::push_frame(std::string const& meeting_id, PcmFrame frame, Speaker speaker) {
    std::uint64_t const n = frame.samples.size();
    // The counters are shared, so copying the pointers under the lock allows counting after it is
    // released, even if a stop takes the capture out of its slot meanwhile.
    std::shared_ptr<CaptureStreamStats> stats;
    std::shared_ptr<CaptureSourceStats> source_stats;
    bool system_audio = false;
    {
        std::lock_guard lock(m_slots_mutex);
        auto found = m_slots.find(meeting_id);
        if (found != m_slots.end()) {
            if (auto* active = std::get_if<ActiveCapture>(&found->second); active && active->renderer_push_enabled) {
                stats = active->stats;
                source_stats = active->source_stats;
                system_audio = active->system_audio;
            }
        }
    }
    // Looked up a second time, for the log text alone. The slot may have changed since the first
    // look, so the reason describes the present state; the frame is dropped regardless.
    if (!stats) {
        char const* reason = "no_slot";
        {
            std::lock_guard lock(m_slots_mutex);
            auto found = m_slots.find(meeting_id);
            if (found != m_slots.end())
                reason = std::holds_alternative<StoppingCapture>(found->second) ? "stopping" : "renderer_push_disabled";
        }
        std::uint64_t dropped_frames = 0;
        std::uint64_t dropped_samples = 0;
        {
            std::lock_guard lock(m_ingress_mutex);
            // Creates the entry if needed, so drops are counted for a meeting without any slot and
            // wait there for the next stop to report them.
            auto& entry = m_ingress[meeting_id];
            entry.push_frames += 1;
            entry.dropped_push_frames += 1;
            entry.dropped_push_samples += n;
            dropped_frames = entry.dropped_push_frames;
            dropped_samples = entry.dropped_push_samples;
        }
        // Logs the first five drops and then the powers of two, 8, 16, 32 and so on, so a steady
        // flow of refused frames does not flood the log.
        if (dropped_frames < 6 || std::has_single_bit(dropped_frames)) {
            meeting_log().warn(
                "[meeting] capture frame dropped for {}; speaker={} reason={} dropped_frames={} dropped_samples={}",
                meeting_id, text_of(speaker), reason, dropped_frames, dropped_samples);
        }
        return false;
    }
    if (system_audio) source_stats->system_source_frames.fetch_add(1);
    stats->frames.fetch_add(1);
    stats->samples.fetch_add(n);
    // An empty frame is never speech and skips the measurement. The level is compared on the
    // 16-bit sample scale: a frame of constant value 400 has an RMS of 400 and counts, one of 300
    // does not.
    if (n > 0 && pcm_rms(frame.samples) >= 350.0F) stats->speech_frames.fetch_add(1);
    std::uint64_t accepted = 0;
    {
        std::lock_guard lock(m_ingress_mutex);
        auto& entry = m_ingress[meeting_id];
        entry.push_frames += 1;
        entry.accepted_push_frames += 1;
        accepted = entry.accepted_push_frames;
    }
    meeting_log().info("[meeting] accepted e2e capture frame for {}; accepted_push_frames={} samples={}", meeting_id,
                       accepted, n);
    return true;
}

// Reads and removes in one step, so a count is reported by one stop only; a further call returns
// zeros unless new frames were pushed.
CaptureIngressSummary CaptureRegistry::take_ingress_summary(std::string const& meeting_id) {
    std::lock_guard lock(m_ingress_mutex);
    auto found = m_ingress.find(meeting_id);
    if (found == m_ingress.end()) return {};
    auto out = found->second;
    m_ingress.erase(found);
    return out;
}

// The audio can be fetched once, by move and without copying. The erased entry also settles the
// expiry: its timer finds the map empty and does nothing. Nothing is returned for a meeting whose
// audio has expired or was displaced by a later stop.
std::optional<std::vector<std::int16_t>> CaptureRegistry::take_finished_them_audio(std::string const& meeting_id) {
    std::lock_guard lock(m_kept->mutex);
    auto found = m_kept->by_meeting.find(meeting_id);
    if (found == m_kept->by_meeting.end()) return std::nullopt;
    auto out = std::move(found->second);
    m_kept->by_meeting.erase(found);
    return out;
}

}  // namespace tavro::meetings
