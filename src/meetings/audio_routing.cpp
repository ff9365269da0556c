/*
 * Moves audio frames between channels in coroutines that each loop until their input closes. The
 * two kinds of audio meet in one ApmInput queue, tagged by kind, so a single task owns the
 * processor and needs no lock around it. That task sends cleaned frames on, drives the level meter
 * and copies its diagnostics into a mutex-guarded slot for other readers. The health watcher runs
 * apart, on a timer.
 */
#include "meetings/audio_routing.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "meetings/capture_stream.hpp"

namespace tavro::meetings {

namespace {

log::Logger& pipeline_log() {
    static auto& logger = log::get("audio::pipeline");
    return logger;
}

}  // namespace

boost::asio::awaitable<void> route_mic_to_apm(Receiver<PcmFrame> mic, Sender<ApmInput> apm,
                                              std::shared_ptr<CaptureSourceStats> stats) {
    for (;;) {
        auto frame = co_await mic.receive();
        if (!frame) co_return;
        stats->mic_source_frames.fetch_add(1);
        // A failed send ends the route, since there is nobody left to feed; the frame was already
        // counted.
        if (!apm.try_send(ApmInput{.kind = ApmInput::Kind::Capture, .samples = std::move(frame->samples)})) co_return;
    }
}

boost::asio::awaitable<void> route_system_to_them(Receiver<PcmFrame> system, Sender<PcmFrame> them,
                                                  std::shared_ptr<CaptureSourceStats> stats) {
    for (;;) {
        auto frame = co_await system.receive();
        if (!frame) co_return;
        stats->system_source_frames.fetch_add(1);
        if (!them.try_send(std::move(*frame))) co_return;
    }
}

boost::asio::awaitable<void> route_system_to_them_and_apm(Receiver<PcmFrame> system, Sender<PcmFrame> them,
                                                          Sender<ApmInput> apm,
                                                          std::shared_ptr<CaptureSourceStats> stats) {
    for (;;) {
        auto frame = co_await system.receive();
        if (!frame) co_return;
        stats->system_source_frames.fetch_add(1);
        (void)them.try_send(PcmFrame{.samples = frame->samples});
        // Must come after the copy to "them", because the move empties the frame. Only this send's
        // failure ends the route: the clean-up stream still gets its reference when "them" is
        // gone.
        if (!apm.try_send(ApmInput{.kind = ApmInput::Kind::Render, .samples = std::move(frame->samples)})) co_return;
    }
}

// At a clock of 5000 the last time is set to 4900, so a 60 ms interval has already passed. The
// meter keeps a pointer to the clock, which must outlive it.
LevelMeter LevelMeter::starting_now(Clock const& clock, std::chrono::milliseconds interval) {
    // 100 ms back is past any interval in use; a clock too close to its origin starts at now.
    constexpr std::int64_t kBack = 100;
    std::int64_t const now = clock.now_ms();
    return LevelMeter{.last_ms = now >= kBack ? now - kBack : now, .clock = &clock, .interval = interval};
}

void maybe_emit_level(AppHandle* app, std::string const& meeting_id, std::span<std::int16_t const> samples,
                      CaptureSourceStats& stats, LevelMeter& meter) {
    std::int64_t const now = meter.clock->now_ms();
    if (now - meter.last_ms < meter.interval.count()) return;
    // Set to the present time, not advanced by one interval, so a pause in the audio is not
    // followed by a burst of levels. The time and the counter move on even without an app to emit
    // to.
    meter.last_ms = now;
    stats.level_events.fetch_add(1);
    float const level = std::clamp(pcm_rms(samples) / 32767.0F, 0.0F, 1.0F);
    if (!app) return;
    nlohmann::ordered_json payload;
    payload["meetingId"] = meeting_id;
    payload["speaker"] = std::string(text_of(Speaker::Me));
    payload["level"] = level;
    (void)app->events().emit(kCaptureLevelEvent, payload);
}

boost::asio::awaitable<void> run_mic_apm_stream(MicApmStreamInputs inputs) {
    MeetingAudioProcessor processor;
    auto meter = LevelMeter::starting_now(*inputs.clock, inputs.level_interval);
    // The lock lasts for one copy and is released before the coroutine can suspend again; holding
    // it across a co_await could block the reader or unlock on another thread.
    auto const publish = [&] {
        std::lock_guard lock(inputs.diagnostics->mutex);
        inputs.diagnostics->value = processor.diagnostics();
    };
    for (;;) {
        auto input = co_await inputs.input.receive();
        if (!input) break;
        if (input->kind == ApmInput::Kind::Render) {
            processor.accept_render_reference(input->samples);
            publish();
            continue;
        }
        auto cleaned = processor.process_capture(input->samples);
        // Nothing comes out while less than a whole frame is queued, or when the engine refused
        // every frame. Diagnostics then wait for a later publish, at the latest the one after the
        // loop.
        if (cleaned.empty()) continue;
        // The level is measured on the cleaned audio, and before the next line moves the samples
        // away.
        maybe_emit_level(inputs.app, inputs.meeting_id, cleaned, *inputs.stats, meter);
        (void)inputs.me.try_send(PcmFrame{.samples = std::move(cleaned)});
        publish();
    }
    publish();
}

// The app and the timers are held by reference across suspensions and must outlive the task; the
// id and the health object are held by value.
boost::asio::awaitable<void> watch_mic_health(AppHandle& app, std::string meeting_id, std::shared_ptr<MicHealth> health,
                                              TimerSource& timers, std::chrono::milliseconds interval) {
    // The starting state is the baseline and sends no event. A drop and recovery between two polls
    // looks like no change.
    bool last_connected = health->connected.load();
    for (;;) {
        if (!co_await timers.sleep_for(interval)) co_return;  // aborted
        bool const connected = health->connected.load();
        if (connected == last_connected) continue;
        last_connected = connected;
        char const* const status = connected ? "recovered" : "disconnected";
        // Read once, so the log line and the event carry the same count.
        std::uint64_t const disconnects = health->disconnects.load();
        pipeline_log().info("[meeting] native mic {} mid-capture for {} (disconnects={})", status, meeting_id,
                            disconnects);
        nlohmann::ordered_json payload;
        payload["meetingId"] = meeting_id;
        payload["status"] = status;
        payload["disconnectCount"] = disconnects;
        (void)app.events().emit(kMicStatusEvent, payload);
    }
}

}  // namespace tavro::meetings
