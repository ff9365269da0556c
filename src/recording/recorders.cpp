/*
 * Records the screen or one window into an MJPEG AVI file and reports what was captured. Both
 * loops feed a RecorderRun: the screen loop receives frames from a stream and drops the surplus,
 * the window loop takes an image at each tick. The first frame to be taken creates the writer and
 * fixes the video size, and later ones are encoded and written until a stop request, an ended
 * stream, a full file or an error ends the loop. A recording that is kept passes through
 * finish_avi_artifact, which completes the file if needed, measures it and builds the statistics.
 */
#include "recording/recorders.hpp"

#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/event_emitter.hpp"
#include "core/fault_point.hpp"
#include "core/logging.hpp"
#include "recording/avi_repair.hpp"
#include "recording/image_codec.hpp"

namespace tavro::recording {
namespace {

using std::chrono::steady_clock;

class SteadyClock final : public RecorderClock {
public:
    steady_clock::time_point now() const override { return steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

// Truncates to whole milliseconds, so 1.9 ms counts as 1, and gives 0 instead of a huge unsigned
// number when to lies before from.
std::uint64_t elapsed_ms(steady_clock::time_point from, steady_clock::time_point to) {
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The seams let a caller replace the clock, the encoder and the writer's creation; an empty seam
// means the real one. All timing of a run must use this clock, since times from two clocks cannot
// be compared.
RecorderClock const& clock_of(RecorderSeams const& seams) {
    return seams.clock != nullptr ? *seams.clock : steady_recorder_clock();
}

Result<std::vector<std::uint8_t>> encode_with(RecorderSeams const& seams, Frame const& frame) {
    return seams.encode ? seams.encode(frame) : encode_mjpeg_frame(frame);
}

Result<MjpegAviWriter> create_with(RecorderSeams const& seams, std::filesystem::path const& path, std::uint32_t width,
                                   std::uint32_t height) {
    return seams.create_writer ? seams.create_writer(path, width, height) : MjpegAviWriter::create(path, width, height);
}

bool stop_requested(Receiver<std::monostate>& stop) { return stop.try_receive().has_value(); }

// A null emitter is allowed, and the result of emit is dropped: a failed notification does not
// change the outcome of the recording.
void emit_external_stop(EventEmitter* events, std::string const& recording_id) {
    if (events == nullptr) return;
    nlohmann::ordered_json payload;
    payload["recordingId"] = recording_id;
    (void)events->emit(kExternalStopEvent, payload);
}

// This overload reports through the error code instead of throwing, and a missing file is no error
// for it, so it can be called before any file was created.
void remove_quietly(std::filesystem::path const& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// What one kept frame does to the recording, shared by both recorders from the writer on.
enum class FrameOutcome { Written, Skipped, EncodeFailed, FileFull, WriteFailed };

// A disk too full for the index of every frame may take the index of fewer: each frame given up frees
// its chunk.
constexpr int kShorterFinishes = 8;

// Holds references to the context's seams and path, so it must not outlive the context; both
// recorders keep it as a local. writer and frame_size stay empty until the first frame creates the
// file, and write_error is set only together with FrameOutcome::WriteFailed.
struct RecorderRun {
    RecorderSeams const& seams;
    std::filesystem::path const& video_path;
    std::optional<MjpegAviWriter> writer = std::nullopt;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size = std::nullopt;
    RecorderCounters counters = {};
    std::optional<steady_clock::time_point> last_write = std::nullopt;
    std::optional<Error> write_error = std::nullopt;

    // False until a frame has been written, so the first one is never held back. A frame that
    // fails to encode leaves last_write alone, so the next one need not wait another interval.
    bool paced_out(steady_clock::time_point now) const { return last_write && now - *last_write < kFrameInterval; }

    // A failed recording leaves no partial file behind.
    void discard() {
        // The writer goes first, so that it no longer holds the file when the path is removed.
        writer.reset();
        remove_quietly(video_path);
    }
    // The file closed and measured, the writer handed over.
    Result<NativeRecordingArtifacts> finish(std::filesystem::path const& output_dir, std::string_view backend,
                                            steady_clock::time_point started,
                                            std::optional<std::uint64_t> first_frame_ms) {
        // A writer that is still empty tells finish_avi_artifact that no frame arrived.
        return finish_avi_artifact(FinishInputs{.video_path = video_path,
                                                .output_dir = output_dir,
                                                .backend = backend,
                                                .writer = std::move(writer),
                                                .started = started,
                                                .frame_size = frame_size,
                                                .counters = counters,
                                                .time_to_first_frame_ms = first_frame_ms,
                                                .clock = &clock_of(seams)});
    }

    // After a failed write: the file cut to its last whole chunk and finished as a video cut short. When
    // that finish fails too, the file goes and the write's error is the answer.
    Result<NativeRecordingArtifacts> keep_after_write_failure(std::filesystem::path const& output_dir,
                                                              std::string_view backend,
                                                              steady_clock::time_point started,
                                                              std::optional<std::uint64_t> first_frame_ms) {
        Error error = write_error.value_or(Error{"Failed to write the video.", ErrorKind::Io, {}});
        // The count must be read before the reset on the next line, which lets go of the file
        // before the repair works on the same path.
        std::uint64_t const written = writer ? writer->frame_count() : 0;
        writer.reset();
        std::optional<PartialAviFinish> kept;
        std::string last_failure;
        // Each attempt asks for one frame fewer, never below one: with 20 frames written the
        // limits run from 20 down to 13, with 3 written they are 3, 2 and 1.
        for (int attempt = 0; attempt < kShorterFinishes && written > static_cast<std::uint64_t>(attempt); ++attempt) {
            auto finished = finish_partial_avi_within(video_path, written - static_cast<std::uint64_t>(attempt));
            if (finished && finished->outcome == PartialAviOutcome::Finished) {
                kept = *finished;
                break;
            }
            last_failure = finished ? "no whole frame" : finished.error().message;
            // Another kind of error than Io ends the attempts, as fewer frames would not cure it.
            // A result with no whole frame moves on to the next limit.
            if (!finished && finished.error().kind != ErrorKind::Io) break;
        }
        if (!kept) {
            log::get("recording")
                .warn(
                    "[Recording] Video write failed ({}) and the partial finish failed ({}); "
                    "the video is removed",
                    error.message, last_failure);
            remove_quietly(video_path);
            return fail(std::move(error));
        }
        log::get("recording")
            .warn("[Recording] Video write failed ({}); the recording ended with {} frames kept", error.message,
                  kept->frames);
        // The statistics must match the file: if 100 frames were written and 98 kept,
        // frames_encoded and the effective rate are based on 98.
        counters.encoded = kept->frames;
        // finished_on_disk stands in for the writer: the file is complete, so it is only measured
        // and described.
        return finish_avi_artifact(FinishInputs{.video_path = video_path,
                                                .output_dir = output_dir,
                                                .backend = backend,
                                                .writer = std::nullopt,
                                                .finished_on_disk = true,
                                                .started = started,
                                                .frame_size = frame_size,
                                                .counters = counters,
                                                .time_to_first_frame_ms = first_frame_ms,
                                                .clock = &clock_of(seams)});
    }

    // Steps e. to i.: the writer from the first frame, a frame of another size skipped, encode, write.
    Result<FrameOutcome> take(Frame const& frame) {
        if (!writer) {
            // A crash test dies here: a recording with no video file yet.
            TRY(fault_point("recording.before_first_frame"));
            // When creation fails, TRY returns before emplace runs: writer stays empty and the
            // caller discards the run.
            writer.emplace(TRY(create_with(seams, video_path, frame.width, frame.height)));
            frame_size = std::pair(frame.width, frame.height);
        } else if (frame.width != writer->width() || frame.height != writer->height()) {
            // The video has one frame size, set when the writer was created, so a source that
            // changes size cannot continue in it. The frame is dropped before any encoding is
            // spent on it.
            saturating_increment(counters.skipped);
            return FrameOutcome::Skipped;
        }
        auto jpeg = encode_with(seams, frame);
        // One bad frame does not end the recording. If none ever encodes, finish_avi_artifact
        // finds an encoded count of 0 and removes the file.
        if (!jpeg) {
            saturating_increment(counters.encode_errors);
            return FrameOutcome::EncodeFailed;
        }
        // Before the index could no longer be written: the recording ends here, kept.
        if (!writer->frame_fits(jpeg->size())) {
            saturating_increment(counters.skipped);
            return FrameOutcome::FileFull;
        }
        if (auto written = writer->write_frame(*jpeg); !written) {
            // With no frame in the file there is nothing to keep, so this is an error and the
            // caller discards the run.
            if (writer->frame_count() == 0) return fail(std::move(written).error());
            // Frames are on disk already: the recording ends here and keeps them.
            write_error = std::move(written).error();
            return FrameOutcome::WriteFailed;
        }
        saturating_increment(counters.encoded);
        // Read after the write, so the pacing interval starts when a frame is done, not when it
        // arrived.
        last_write = clock_of(seams).now();
        return FrameOutcome::Written;
    }
};

}  // namespace

RecorderClock::~RecorderClock() = default;

RecorderClock const& steady_recorder_clock() {
    // A function-local static is initialized once even when several threads call, and the
    // reference stays valid until the program exits.
    static SteadyClock const clock;
    return clock;
}

void saturating_increment(std::uint64_t& counter) {
    // Stays at the maximum instead of wrapping to 0, which would read as if nothing had happened.
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

Result<NativeRecordingArtifacts> finish_avi_artifact(FinishInputs inputs) {
    RecorderClock const& clock = inputs.clock != nullptr ? *inputs.clock : steady_recorder_clock();
    // A missing writer is acceptable only when the file was already finished on disk; otherwise no
    // frame ever came.
    if (!inputs.finished_on_disk && !inputs.writer) {
        remove_quietly(inputs.video_path);
        return fail("Native recording did not capture any frames.", ErrorKind::Unavailable);
    }
    // A writer can exist without an encoded frame, because take creates it before the first
    // encoding. Such a file holds no picture and is removed.
    if (inputs.counters.encoded == 0) {
        inputs.writer.reset();
        remove_quietly(inputs.video_path);
        return fail("Native recording did not encode any frames.", ErrorKind::Unavailable);
    }
    if (!inputs.finished_on_disk) {
        auto const frames = static_cast<std::uint32_t>(inputs.writer->frame_count());
        if (auto finished = inputs.writer->finish(frames); !finished) {
            inputs.writer.reset();
            remove_quietly(inputs.video_path);
            return fail(std::move(finished).error());
        }
        // Released before the size is read, so that the file is measured after the writer has let
        // go of it.
        inputs.writer.reset();
    }
    std::error_code error;
    auto const size = std::filesystem::file_size(inputs.video_path, error);
    if (error) {
        return fail(fmt::format("Native recording artifact is unavailable at {}: {}", inputs.video_path.string(),
                                error.message()),
                    ErrorKind::Io);
    }
    if (size == 0) return fail("Native recording produced an empty video artifact.", ErrorKind::Io);
    // The clock is read after the file is completed, so the duration includes that work.
    std::uint64_t const duration = elapsed_ms(inputs.started, clock.now());
    RecordingCaptureStats stats{.backend = std::string(inputs.backend),
                                .frame_width = std::nullopt,
                                .frame_height = std::nullopt,
                                .target_fps = 8,
                                .effective_fps = std::nullopt,
                                .frames_received = inputs.counters.received,
                                .frames_encoded = inputs.counters.encoded,
                                .frames_skipped = inputs.counters.skipped,
                                .encode_error_count = inputs.counters.encode_errors,
                                .duration_ms = duration,
                                .time_to_first_frame_ms = inputs.time_to_first_frame_ms};
    if (inputs.frame_size) {
        stats.frame_width = inputs.frame_size->first;
        stats.frame_height = inputs.frame_size->second;
    }
    // Left out at 0 ms, where the division has no meaning. For example, 40 frames in 5000 ms give
    // 40 * 1000.0 / 5000 = 8.0.
    if (duration > 0)
        stats.effective_fps = static_cast<double>(inputs.counters.encoded) * 1000.0 / static_cast<double>(duration);
    return NativeRecordingArtifacts{.capture_stats = std::move(stats),
                                    .video_path = inputs.video_path,
                                    .mime_type = "video/x-msvideo",
                                    .output_dir = inputs.output_dir,
                                    .size_bytes = size,
                                    .normalized_720p = false};
}

Result<NativeRecordingArtifacts> record_screen_avi(ScreenRecorderContext context) {
    RecorderClock const& clock = clock_of(context.seams);
    auto const started = clock.now();
    RecorderRun run{.seams = context.seams, .video_path = context.video_path};
    std::optional<std::uint64_t> first_frame_ms;
    // For errors that leave nothing to keep: the stream is stopped, then the file removed, and the
    // error goes to the caller unchanged.
    auto fail_recording = [&](Error error) -> Result<NativeRecordingArtifacts> {
        (void)context.stream->stop();
        run.discard();
        return fail(std::move(error));
    };
    while (!stop_requested(context.stop)) {
        // The wait is bounded so that a quiet screen cannot hold up a stop request: a timeout just
        // leads back to the loop condition.
        auto waited = context.stream->frames().receive(kScreenFrameWait);
        if (std::holds_alternative<FrameTimeout>(waited)) continue;
        // The stream ended without a stop request, so listeners are told. The frames recorded so
        // far are still finished below.
        if (std::holds_alternative<FrameStreamEnded>(waited)) {
            emit_external_stop(context.events, context.recording_id);
            break;
        }
        Frame frame = std::get<Frame>(std::move(waited));
        saturating_increment(run.counters.received);
        // Taken on arrival, before pacing and encoding, so the first frame counts even if it is
        // never written.
        if (!first_frame_ms) first_frame_ms = elapsed_ms(started, clock.now());
        // Surplus frames go before anything touches their pixels.
        if (run.paced_out(clock.now())) {
            saturating_increment(run.counters.skipped);
            context.stream->frames().recycle(std::move(frame));
            continue;
        }
        auto outcome = run.take(frame);
        // The buffer goes back to the stream to be filled again.
        context.stream->frames().recycle(std::move(frame));
        if (!outcome) return fail_recording(std::move(outcome).error());
        if (*outcome == FrameOutcome::WriteFailed) {
            (void)context.stream->stop();
            auto kept =
                run.keep_after_write_failure(context.output_dir, kScreenRecorderBackend, started, first_frame_ms);
            // The event goes out only when a video was kept; otherwise the returned error alone
            // reports the end.
            if (kept) emit_external_stop(context.events, context.recording_id);
            return kept;
        }
        // The frame that no longer fits was counted as skipped by take; the file is then finished
        // in the normal way.
        if (*outcome == FrameOutcome::FileFull) {
            emit_external_stop(context.events, context.recording_id);
            break;
        }
    }
    (void)context.stream->stop();
    // A stop request, an ended stream and a full file all arrive here.
    return run.finish(context.output_dir, kScreenRecorderBackend, started, first_frame_ms);
}

Result<NativeRecordingArtifacts> record_window_avi(WindowRecorderContext context) {
    RecorderClock const& clock = clock_of(context.seams);
    auto const started = clock.now();
    auto next_tick = started;
    RecorderRun run{.seams = context.seams, .video_path = context.video_path};
    std::optional<std::uint64_t> first_frame_ms;
    while (!stop_requested(context.stop)) {
        auto const now = clock.now();
        if (now < next_tick) {
            // Sleeps at most kWindowSleepStep at a time, so a stop request is noticed between
            // steps and not only at the next tick.
            clock.sleep_for(std::min<std::chrono::nanoseconds>(next_tick - now, kWindowSleepStep));
            continue;
        }
        // Counted from now and not from the tick that was due, so a slow capture is not followed
        // by a burst. If the interval were 100 ms, a tick due at 200 but taken at 350 would put
        // the next at 450.
        next_tick = now + kFrameInterval;
        auto image = context.facility->capture_window(context.window_id);
        // next_tick has already moved, so a failed capture is tried again one interval later and
        // not in a tight loop. It counts as skipped but not as received, so here skipped can
        // exceed received.
        if (!image) {
            saturating_increment(run.counters.skipped);
            continue;
        }
        saturating_increment(run.counters.received);
        if (!first_frame_ms) first_frame_ms = elapsed_ms(started, clock.now());
        // The ticks pace this recorder: every image taken is a candidate.
        auto outcome = run.take(*image);
        if (!outcome) {
            // There is no stream to stop in this recorder, so discarding the run is enough.
            run.discard();
            return fail(std::move(outcome).error());
        }
        if (*outcome == FrameOutcome::WriteFailed) {
            auto kept =
                run.keep_after_write_failure(context.output_dir, kWindowRecorderBackend, started, first_frame_ms);
            if (kept) emit_external_stop(context.events, context.recording_id);
            return kept;
        }
        if (*outcome == FrameOutcome::FileFull) {
            emit_external_stop(context.events, context.recording_id);
            break;
        }
    }
    // As with the screen, a run without an encoded frame comes back as an error and leaves no
    // video file.
    return run.finish(context.output_dir, kWindowRecorderBackend, started, first_frame_ms);
}

}  // namespace tavro::recording
