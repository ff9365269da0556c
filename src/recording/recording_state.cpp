/*
 * Runs one workflow recording at a time, from a validated request through live capture to a
 * finished folder with a video and its companion files. A start claims the slot under the lock,
 * builds the recording without it, then stores it as active; markers and stop find it there.
 * Capture runs on its own thread, which gets a message on a channel to stop and hands back its
 * artifacts through a future. A marker file naming the folder is written before the folder exists
 * and cleared once the capture has ended. Long work happens outside the slot's lock, so callers
 * check the state again after taking it anew.
 */
#include "recording/recording_state.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/fault_point.hpp"
#include "core/file_url.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "recording/active_recorder.hpp"
#include "recording/recording_files.hpp"
#include "recording/recording_paths.hpp"

namespace tavro::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBrowserTraceNote =
    "Browser recording uses native video capture, target anchors, and explicit markers; high-fidelity DOM traces "
    "require the Tavro Workflow Recorder extension.";
constexpr std::string_view kDesktopTraceNote =
    "Native desktop recording captures video, target context anchors, and explicit markers; accessibility action "
    "traces are pending.";

// Runs its body when the scope is left, by a return or an exception.
template <class Body>
class ScopeExit {
public:
    // The body is kept by value, but whatever it captures by reference must be declared before
    // this object, so that it is still alive when the destructor runs.
    explicit ScopeExit(Body body) : m_body(std::move(body)) {}
    // A destructor is noexcept by default, so an exception out of the body would end the process.
    // Bodies have to swallow their own failures.
    ~ScopeExit() { m_body(); }
    // A copy would run the body a second time.
    ScopeExit(ScopeExit const&) = delete;
    ScopeExit& operator=(ScopeExit const&) = delete;

private:
    Body m_body;
};

log::Logger& recording_log() {
    static auto& logger = log::get("recording");
    return logger;
}

// Best effort: the error_code overload reports a filesystem failure through `ignored` instead of
// throwing, which matters because this is also called from a ScopeExit body. A folder that does
// not exist is not an error.
void remove_recording_folder(fs::path const& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

std::string trim_copy(std::string_view text) { return unicode::trim(text); }

std::string select_message(RecordingRequestTargetKind kind) {
    return kind == RecordingRequestTargetKind::Browser ? "Select a browser window before recording."
                                                       : "Select an app window before recording.";
}

bool has_capability(RecordingTarget const& target, RecordingCapability capability) {
    return std::ranges::find(target.capabilities, capability) != target.capabilities.end();
}

// Checks the window part of a request before anything is written to disk. The window may come as a
// bare id, as full metadata, or as both, in which case the two ids must be equal. A bare id is
// enough for an app window but not for a browser window, whose app name has to be checked.
Result<void> check_selected_window(RecordingStartRequest const& request) {
    auto const& chosen = request.capture_window;
    std::string id_text;
    if (chosen) {
        TRY(validate_capture_window_id(chosen->id));
        if (trim_copy(chosen->app_name).empty())
            return fail("Capture window app name is missing.", ErrorKind::InvalidInput);
        if (chosen->bounds.width == 0 || chosen->bounds.height == 0)
            return fail("Capture window bounds are invalid.", ErrorKind::InvalidInput);
        // Without this, the label could describe one window while the id pointed at another. With
        // id "7" and metadata for "9" the request is refused.
        if (request.capture_window_id && *request.capture_window_id != chosen->id)
            return fail("Capture window metadata does not match the selected window.", ErrorKind::InvalidInput);
        id_text = request.capture_window_id ? *request.capture_window_id : chosen->id;
    } else {
        if (!request.capture_window_id) return fail(select_message(request.target_kind), ErrorKind::InvalidInput);
        id_text = *request.capture_window_id;
    }
    // A blank id counts as no selection, so the user is asked to select a window instead of
    // getting an error about the id's form.
    if (trim_copy(id_text).empty()) return fail(select_message(request.target_kind), ErrorKind::InvalidInput);
    TRY(validate_capture_window_id(id_text));
    // An id alone cannot show that the window belongs to a browser, so missing metadata fails here
    // just as a non-browser app does.
    if (request.target_kind == RecordingRequestTargetKind::Browser &&
        (!chosen || !is_browser_capture_app(chosen->app_name)))
        return fail("Select a browser window before recording.", ErrorKind::InvalidInput);
    return {};
}

// A feature that was not asked for is not checked, so a target without a microphone still accepts
// a request that leaves the microphone out.
Result<void> check_capabilities(RecordingTarget const& target, RecordingStartRequest const& request) {
    if (request.include_microphone && !has_capability(target, RecordingCapability::Microphone))
        return fail("Workflow recording target does not support microphone capture.", ErrorKind::InvalidInput);
    if (request.include_camera && !has_capability(target, RecordingCapability::Camera))
        return fail("Workflow recording target does not support camera capture.", ErrorKind::InvalidInput);
    if (request.executable_upgrade && !has_capability(target, RecordingCapability::ActionTrace))
        return fail("Workflow recording target does not support executable action tracing.", ErrorKind::InvalidInput);
    return {};
}

// Picks the most specific name there is: app "Editor" with title "notes.txt" gives "Editor -
// notes.txt", a blank title gives "Editor", and a blank app name or no window falls through to the
// target's own label.
std::string target_label_for(RecordingStartRequest const& request, std::vector<RecordingTarget> const& targets) {
    if (request.capture_window) {
        auto app = trim_copy(request.capture_window->app_name);
        if (!app.empty()) {
            auto title = trim_copy(request.capture_window->title);
            return title.empty() ? app : fmt::format("{} - {}", app, title);
        }
    }
    for (auto const& target : targets) {
        if (target.id == request.target_id) return target.label;
    }
    // Reached when the list passed in does not hold the requested id. The caller fetches that list
    // anew after validation, so it can differ from the one that was checked.
    return "Workflow recording";
}

// Finds the chosen window again in a fresh listing, since it may have been closed, hidden or
// minimized after it was picked, then starts its capture thread. Failures up to that point are
// returned directly; later ones arrive through the thread's result.
Result<NativeRecordingBackend> start_window_recording_backend(RecordingStartRequest const& request,
                                                              fs::path const& folder,
                                                              std::shared_ptr<CaptureFacility> const& facility,
                                                              EventEmitter* events) {
    auto const platform_id =
        TRY(request_capture_window_platform_id(request.target_kind, request.capture_window_id, request.capture_window));
    if (!platform_id) return fail("Select an app window before recording.", ErrorKind::InvalidInput);
    auto windows = facility->windows();
    if (!windows)
        return fail(fmt::format("Failed to list capture windows: {}", windows.error().message), windows.error().kind);
    auto found = std::ranges::find_if(*windows, [&](CaptureWindowInfo const& w) { return w.id == *platform_id; });
    if (found == windows->end())
        return fail(fmt::format("Capture window not found: {}", *platform_id), ErrorKind::NotFound);
    auto const summary = capture_window_summary(*found);
    if (!summary) return fail("Capture window is not visible.", ErrorKind::Unavailable);
    if (summary->is_minimized) return fail("Capture window is minimized.", ErrorKind::Unavailable);
    auto video = folder / kVideoFile;
    auto [stop, stop_receiver] = make_unbounded_channel<std::monostate>();
    // The folder is named after the recording, so its last path component is the recording id:
    // root/recording-x gives "recording-x".
    auto const id = unicode::to_valid_utf8(folder.filename().native());
    // The thread outlives this call, so the lambda owns copies of the paths and a share of the
    // facility, which keeps the bare `facility.get()` valid while the recorder runs. `events`
    // stays a plain pointer, so the emitter must outlive the capture. The receiver sits in a
    // shared_ptr because CaptureThread::Body is a std::function, which needs a copyable callable.
    auto thread = CaptureThread::start(
        [facility, events, video, folder, id, window = *platform_id,
         receiver = std::make_shared<Receiver<std::monostate>>(std::move(stop_receiver))]() mutable {
            return record_window_avi(WindowRecorderContext{.video_path = video,
                                                           .output_dir = folder,
                                                           .window_id = window,
                                                           .facility = facility.get(),
                                                           .stop = std::move(*receiver),
                                                           .events = events,
                                                           .recording_id = id,
                                                           .seams = {}});
        });
    return NativeRecordingBackend{
        .stop = std::move(stop), .video_path = std::move(video), .output_dir = folder, .thread = std::move(thread)};
}

// Creates and starts the frame stream on the calling thread, so a platform refusal makes the start
// itself fail. The capture thread then takes over a stream that is already running.
Result<NativeRecordingBackend> start_screen_recording_backend(fs::path const& folder,
                                                              std::shared_ptr<CaptureFacility> const& facility,
                                                              EventEmitter* events) {
    auto video = folder / kVideoFile;
    auto monitors = facility->monitors();
    if (!monitors) {
        return fail(fmt::format("Failed to list capture monitors: {}", monitors.error().message),
                    monitors.error().kind);
    }
    // The fallback to `front()` below relies on this check.
    if (monitors->empty()) return fail("No capture monitor is available.", ErrorKind::Unavailable);
    // The flag is optional, and an unknown value counts as not primary. Flags of unknown, false,
    // true pick the third monitor; unknown, false pick the first by fallback.
    auto primary = std::ranges::find_if(*monitors, [](CaptureMonitor const& m) { return m.primary && *m.primary; });
    auto const& monitor = primary != monitors->end() ? *primary : monitors->front();
    auto stream = facility->frame_stream(monitor);
    if (!stream) {
        return fail(fmt::format("Failed to create native screen recorder: {}", stream.error().message),
                    stream.error().kind);
    }
    if (auto started = (*stream)->start(); !started) {
        return fail(fmt::format("Failed to start native screen recorder: {}", started.error().message),
                    started.error().kind);
    }
    auto [stop, stop_receiver] = make_unbounded_channel<std::monostate>();
    auto const id = unicode::to_valid_utf8(folder.filename().native());
    // The stream is held by a unique_ptr, which cannot be copied, while std::function needs a
    // copyable callable. The shared_ptr around it bridges that; the body moves the stream out when
    // it runs, so it can run once.
    auto thread = CaptureThread::start(
        [facility, events, video, folder, id,
         shared_stream = std::make_shared<std::unique_ptr<FrameStream>>(std::move(*stream)),
         receiver = std::make_shared<Receiver<std::monostate>>(std::move(stop_receiver))]() mutable {
            return record_screen_avi(ScreenRecorderContext{.video_path = video,
                                                           .output_dir = folder,
                                                           .stream = std::move(*shared_stream),
                                                           .stop = std::move(*receiver),
                                                           .events = events,
                                                           .recording_id = id,
                                                           .seams = {}});
        });
    return NativeRecordingBackend{
        .stop = std::move(stop), .video_path = std::move(video), .output_dir = folder, .thread = std::move(thread)};
}

// A screen recording has no selected window to describe, so its markers carry no context.
std::optional<NativeActionContext> recording_marker_action_context(ActiveRecording const& recording) {
    if (recording.session.target_kind == RecordingTargetKind::Screen) return std::nullopt;
    return selected_window_action_context(recording.session);
}

}  // namespace

// ---- CaptureThread ----

std::shared_ptr<CaptureThread> CaptureThread::start(Body body) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain `new`.
    std::shared_ptr<CaptureThread> thread(new CaptureThread());
    std::promise<Result<NativeRecordingArtifacts>> promise;
    // The future has to be taken before the promise is moved into the thread.
    thread->m_result = promise.get_future();
    thread->m_thread = std::thread([body = std::move(body), promise = std::move(promise)]() mutable {
        // An exception that left a thread's function would end the whole process. Here it becomes
        // an ordinary failed result that join() returns.
        try {
            promise.set_value(body());
        } catch (...) {
            promise.set_value(fail(std::string(kRecorderPanicked), ErrorKind::Internal));
        }
    });
    return thread;
}

// Destroying a std::thread that is still joinable calls std::terminate, so a thread nobody joined
// is let go here and runs on by itself.
CaptureThread::~CaptureThread() {
    if (m_thread.joinable()) m_thread.detach();
}

// Blocks without limit until the thread ends. `get()` uses up the future, so the result can be
// taken once; a second call returns the kRecorderPanicked error.
Result<NativeRecordingArtifacts> CaptureThread::join() {
    if (m_thread.joinable()) m_thread.join();
    if (!m_result.valid()) return fail(std::string(kRecorderPanicked), ErrorKind::Internal);
    return m_result.get();
}

bool CaptureThread::wait_for(std::chrono::milliseconds wait) const {
    // A future whose result was already taken counts as ended, and waiting on it would be
    // undefined behaviour, so validity is tested first.
    return !m_result.valid() || m_result.wait_for(wait) == std::future_status::ready;
}

std::optional<Result<NativeRecordingArtifacts>> CaptureThread::join_for(std::chrono::milliseconds wait) {
    // The wait is on the future because std::thread has no timed join. Once the result is ready,
    // join() has only the thread's last steps left to wait for.
    if (m_result.valid() && m_result.wait_for(wait) != std::future_status::ready) {
        if (m_thread.joinable()) m_thread.detach();
        return std::nullopt;
    }
    return join();
}

// ---- RecordingState ----

std::uint64_t elapsed_ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    // The cast drops fractions of a millisecond: 1999 microseconds give 1. The sign test must come
    // before the unsigned cast, or -3 ms would turn into a huge number.
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

RecordingState::RecordingState(RecordingOptions options) : m_options(std::move(options)) {}

// The sweep thread is joined first, since a joinable std::thread member would terminate the
// process when destroyed. Then a recording still in the slot is ended, including one left there by
// a stop that timed out. After a shutdown the slot is empty and both steps do nothing.
RecordingState::~RecordingState() {
    join_sweep();
    // Dropping the state does what exit does, without the lock: nobody else can hold it now.
    if ((m_slot.state == SlotState::Active || m_slot.state == SlotState::Stopping) && m_slot.active &&
        !m_mutex.broken()) {
        auto recording = std::move(m_slot.active);
        m_slot = Slot{};
        finalize_active_recording(std::move(recording));
    }
}

std::vector<RecordingTarget> RecordingState::targets() const {
    return m_options.targets ? m_options.targets() : recording_targets();
}

std::chrono::steady_clock::time_point RecordingState::monotonic_now() const {
    return (m_options.monotonic != nullptr ? *m_options.monotonic : steady_recorder_clock()).now();
}

// The body runs while the guard is held, so an exception it throws unwinds through the guard. On a
// lock that is already broken the body is not run.
void RecordingState::run_locked_for_testing(std::function<void()> const& body) {
    auto guard = m_mutex.lock();
    if (!guard) return;
    body();
}

// Works in two locked steps with the slow build between them. The first moves the slot from idle
// to starting, which makes a second start fail at once; the last stores the recording or puts the
// slot back to idle.
Result<RecordingSession> RecordingState::start(AppHandle& app, std::shared_ptr<CaptureFacility> facility,
                                               RecordingStartRequest const& request) {
    {
        auto guard = m_mutex.lock();
        if (!guard) return fail(std::string(kRecordingPoisoned), ErrorKind::Internal);
        // Tested before the general check so that the caller learns the earlier recording is on
        // its way out, and gets Busy instead of AlreadyExists.
        if (m_slot.state == SlotState::Stopping) return fail(std::string(kRecordingStopping), ErrorKind::Busy);
        if (m_slot.state != SlotState::Idle)
            return fail("A workflow recording is already active.", ErrorKind::AlreadyExists);
        // Reserves the slot for the unlocked build. From here each way out with a working lock
        // must move the state on, or later starts would be refused.
        m_slot.state = SlotState::Starting;
    }
    // A placeholder, as a Result needs some content; the build's return value replaces it, or the
    // exception is passed on.
    Result<ActiveRecording> built = fail("not built");
    try {
        built = build_active_recording(app, std::move(facility), request);
    } catch (...) {
        // The build cleaned up after itself; the slot must not stay starting for good.
        if (auto guard = m_mutex.lock(); guard && m_slot.state == SlotState::Starting) m_slot.state = SlotState::Idle;
        throw;
    }
    auto guard = m_mutex.lock();
    if (!guard) {
        // Nobody can reach this recording any more: end its capture and leave nothing behind.
        if (built) {
            (void)built->backend.stop.try_send(std::monostate{});
            (void)built->backend.thread->join();
            clear_active_recorder_marker_for_output_dir(built->session.output_dir, built->session.id);
            remove_recording_folder(built->backend.output_dir);
        }
        return fail(std::string(kRecordingPoisoned), ErrorKind::Internal);
    }
    if (!built) {
        m_slot.state = SlotState::Idle;
        return fail(std::move(built).error());
    }
    // Copied before the recording is moved into the slot; after the move the session could no
    // longer be read from `built`.
    auto reply = built->session;
    m_slot.active = std::move(*built);
    m_slot.state = SlotState::Active;
    return reply;
}

// Validates the request, writes the marker, creates the folder, takes a first image and starts the
// capture, in that order. It does not touch the slot, so it runs without the lock. A failed check
// leaves the disk as it was, and a failure after the marker is undone by the scope guard below.
Result<ActiveRecording> RecordingState::build_active_recording(AppHandle& app,
                                                               std::shared_ptr<CaptureFacility> facility,
                                                               RecordingStartRequest const& request) {
    auto const listed = targets();
    if (!request.prep.tos_acknowledged)
        return fail("Acknowledge the target service policy before recording.", ErrorKind::InvalidInput);
    auto target = std::ranges::find_if(listed, [&](RecordingTarget const& t) { return t.id == request.target_id; });
    if (target == listed.end()) return fail("Unknown workflow recording target.", ErrorKind::NotFound);
    if (target->kind != target_kind_of(request.target_kind))
        return fail("Workflow recording target kind does not match the selected target.", ErrorKind::InvalidInput);
    if (!target->is_available) {
        return fail(fmt::format("Workflow recording target is not available: {}.", target->label),
                    ErrorKind::Unavailable);
    }
    // A screen request needs no window, so whatever window data it carries is not checked.
    if (request.target_kind != RecordingRequestTargetKind::Screen) TRY(check_selected_window(request));
    TRY(check_capabilities(*target, request));

    std::string const id = "recording-" + new_uuid_v4_string();
    auto const root = TRY(recording_output_root(app));
    auto const folder = root / id;
    auto const video_path = folder / kVideoFile;
    // Wall time serves as the start date shown to users. Elapsed times come from the monotonic
    // clock instead, so setting the system clock during a recording does not shift them.
    std::int64_t const started_at = m_options.wall != nullptr ? m_options.wall->now_ms() : unix_time_ms();
    std::error_code error;
    // Creates the root alone, because the marker is written there before the recording's own
    // folder exists. A root that is already there is not an error.
    fs::create_directories(root, error);
    if (error)
        return fail(fmt::format("Failed to create recording output directory: {}", error.message()), ErrorKind::Io);
    // The marker goes first, whole or not at all: a process killed anywhere later leaves it naming the
    // folder, for the next start's sweep.
    {
        std::lock_guard lock(active_recorder_marker_lock());
        TRY(write_active_recorder_marker(root,
                                         ActiveRecorderMarker{.pid = static_cast<std::uint32_t>(::getpid()),
                                                              .recording_id = id,
                                                              .output_dir = unicode::to_valid_utf8(folder.native()),
                                                              .video_path = unicode::to_valid_utf8(video_path.native()),
                                                              .started_at_ms = started_at,
                                                              .process_start = own_process_start_time()}));
    }
    // Any way out before the recording is handed over, an exception included, leaves nothing behind: a
    // started capture is ended, the marker cleared and the folder removed.
    std::optional<NativeRecordingBackend> started_backend;
    bool handed_over = false;
    // The capture is told to stop and joined before the folder goes, because a running recorder
    // could still be writing into it. If the start fails before a backend exists, just the marker
    // and the folder are cleared.
    ScopeExit cleanup([&] {
        if (handed_over) return;
        if (started_backend) {
            (void)started_backend->stop.try_send(std::monostate{});
            (void)started_backend->thread->join();
        }
        clear_active_recorder_marker_for_output_dir(unicode::to_valid_utf8(folder.native()), id);
        remove_recording_folder(folder);
    });
    fs::create_directories(folder, error);
    if (error)
        return fail(fmt::format("Failed to create recording output directory: {}", error.message()), ErrorKind::Io);

    // The desktop note is used for screen and app recordings alike; browser requests get the other
    // one.
    RecordingSessionContext context{
        .target_id = request.target_id,
        .capture_window_id = request.capture_window_id,
        .capture_window = request.capture_window,
        .prep = request.prep,
        .include_microphone = request.include_microphone,
        .include_camera = request.include_camera,
        .executable_upgrade = request.executable_upgrade,
        .trace_scope_note = std::string(
            request.target_kind == RecordingRequestTargetKind::Browser ? kBrowserTraceNote : kDesktopTraceNote)};
    auto label = target_label_for(request, targets());
    RecordingSession session;
    session.id = id;
    session.target_kind = target_kind_of(request.target_kind);
    session.target_label = std::move(label);
    session.started_at_ms = started_at;
    session.output_dir = unicode::to_valid_utf8(folder.native());
    // Provisional: complete_stop sets it to 0 when the finished video turns out not to be
    // normalized to 720p.
    session.max_video_height = 720;
    session.context = std::move(context);

    // An error here fails the start. A success may still hold no window id, and the optional is
    // passed on as it is to the image capture and the recording.
    auto window_id =
        request_capture_window_platform_id(request.target_kind, request.capture_window_id, request.capture_window);
    if (!window_id) return fail(std::move(window_id).error());
    std::vector<NativeKeyframe> keyframes;
    // Taken at time 0 with index 1, before the capture thread starts. The image is a bonus: if it
    // cannot be made, the recording starts without it.
    if (auto keyframe = capture_native_keyframe(*facility, folder, "start", 0, 1, *window_id))
        keyframes.push_back(std::move(*keyframe));

    auto backend = request.target_kind == RecordingRequestTargetKind::Screen
                       ? start_screen_recording_backend(folder, facility, &app.events())
                       : start_window_recording_backend(request, folder, facility, &app.events());
    if (!backend) return fail(std::move(backend).error());
    started_backend = std::move(*backend);
    // A start test throws here, with the capture running and the marker written.
    if (auto injected = fault_point("recording.start_built"); !injected)
        throw std::runtime_error(injected.error().message);
    // With the first image taken, the next index is 2; without it, 1 is still free.
    auto const next_index = static_cast<std::uint32_t>(keyframes.size()) + 1;
    // Turns the cleanup off. From here the caller owns the running capture and has to end it.
    handed_over = true;
    return ActiveRecording{.session = std::move(session),
                           .backend = std::move(*started_backend),
                           .markers = {},
                           .keyframes = std::move(keyframes),
                           .window_id = *window_id,
                           .started = monotonic_now(),
                           .next_keyframe_index = next_index,
                           .facility = std::move(facility)};
}

// Stores the marker under the lock, then takes a matching image without it, because a capture can
// be slow. The marker counts even when no image comes of it.
Result<void> RecordingState::add_marker(RecordingMarkerKind kind) {
    std::string id;
    {
        auto guard = m_mutex.lock();
        if (!guard) return fail(std::string(kRecordingPoisoned), ErrorKind::Internal);
        if (m_slot.state != SlotState::Active) return fail(std::string(kNoActiveRecording), ErrorKind::NotFound);
        // The id ties the later locked sections to this recording. Without it, a stop followed by
        // a new start could put the marker or the image into the wrong one.
        id = m_slot.active->session.id;
    }
    struct KeyframeRequest {
        fs::path folder;
        std::uint64_t t_ms;
        std::uint32_t index;
        std::optional<std::uint32_t> window_id;
        std::shared_ptr<CaptureFacility> facility;
    };
    // Copies of what the image needs, so the capture does not read the slot after the lock is
    // released. The shared facility stays alive even if the recording is stopped meanwhile.
    std::optional<KeyframeRequest> wanted;
    {
        auto guard = m_mutex.lock();
        if (!guard) return fail(std::string(kRecordingPoisoned), ErrorKind::Internal);
        if (m_slot.state != SlotState::Active || m_slot.active->session.id != id)
            return fail(std::string(kNoActiveRecording), ErrorKind::NotFound);
        auto& recording = *m_slot.active;
        auto const elapsed = elapsed_ms_between(recording.started, monotonic_now());
        recording.markers.push_back(RecordingMarker{
            .action_context = recording_marker_action_context(recording), .elapsed_ms = elapsed, .kind = kind});
        // The strict comparison keeps the last index for the image at stop. With kMaxKeyframes at
        // 8 and a first image at 1, markers get 2 to 7 and the stop gets 8. Later markers are
        // stored without an image.
        if (recording.next_keyframe_index < kMaxKeyframes && recording.session.output_dir) {
            wanted = KeyframeRequest{.folder = fs::path(*recording.session.output_dir),
                                     .t_ms = elapsed,
                                     .index = recording.next_keyframe_index++,
                                     .window_id = recording.window_id,
                                     .facility = recording.facility};
        }
    }
    // A crash test dies here, mid-recording, with frames in the video.
    TRY(fault_point("recording.marker_stored"));
    if (!wanted) return {};
    auto keyframe = capture_native_keyframe(*wanted->facility, wanted->folder, marker_keyframe_reason(kind),
                                            wanted->t_ms, wanted->index, wanted->window_id);
    // A failed image is not an error for the caller. Its index stays used, so the numbers can have
    // gaps.
    if (!keyframe) return {};
    auto guard = m_mutex.lock();
    if (!guard) return fail(std::string(kRecordingPoisoned), ErrorKind::Internal);
    // Two markers may capture at once and finish in either order, so images are appended in order
    // of completion, not of index.
    if (m_slot.state == SlotState::Active && m_slot.active->session.id == id &&
        m_slot.active->keyframes.size() < kMaxKeyframes) {
        m_slot.active->keyframes.push_back(std::move(*keyframe));
    } else {
        // Stopped or replaced meanwhile: its folder is finished without this image.
        std::error_code ignored;
        fs::remove(wanted->folder / keyframe->file_name, ignored);
    }
    return {};
}

// Takes the recording out of the slot, waits for its capture outside the lock and writes the
// remaining files. The slot stays in the stopping state throughout, which makes a start or a
// second stop fail with Busy.
Result<std::optional<RecordingSession>> RecordingState::stop() {
    std::optional<ActiveRecording> taken;
    {
        auto guard = m_mutex.lock();
        if (!guard) return fail(std::string(kRecordingPoisoned), ErrorKind::Internal);
        if (m_slot.state == SlotState::Stopping) {
            // Another stop is waiting for this capture now, or an earlier one gave up and left it here.
            if (m_slot.stop_in_progress || !m_slot.active) return fail(std::string(kStopStillWaiting), ErrorKind::Busy);
        } else if (m_slot.state != SlotState::Active) {
            return std::optional<RecordingSession>();
        }
        taken = std::move(m_slot.active);
        // Moving from an optional leaves it engaged with a moved-from value. Without the reset,
        // the checks on `active` here and in shutdown would take that husk for a recording.
        m_slot.active.reset();
        m_slot.state = SlotState::Stopping;
        // Kept apart from `active`, which is empty during the stop, so that refuse_active can
        // still recognise the recording.
        m_slot.stopping_id = taken->session.id;
        m_slot.stop_in_progress = true;
    }
    // Measured before the wait, so the time this call spends waiting for the thread does not count
    // towards the recording's length.
    auto const elapsed = elapsed_ms_between(taken->started, monotonic_now());
    (void)taken->backend.stop.try_send(std::monostate{});
    // wait_for rather than join_for, which would detach the thread on a timeout and leave a later
    // stop without a thread to join.
    if (!taken->backend.thread->wait_for(m_options.stop_wait)) {
        // A capture stuck in the platform (an X server that stopped answering): the recording stays
        // "stopping" with its marker and folder until a later stop finds the thread ended.
        recording_log().warn("[Recording] Capture thread still running after {} ms at stop; kept as stopping",
                             m_options.stop_wait.count());
        auto guard = m_mutex.lock();
        if (guard) {
            // The recording goes back with the state still stopping and the flag cleared, which is
            // the combination that lets the next stop, or shutdown, take it over.
            m_slot.active = std::move(taken);
            m_slot.stop_in_progress = false;
        }
        return fail(std::string(kStopStillWaiting), ErrorKind::Timeout);
    }
    auto stopped = taken->backend.thread->join();
    auto done = complete_stop(std::move(*taken), elapsed, std::move(stopped));
    // Freed after the files are written, so no new recording starts and no delete of this one is
    // let through while they are in progress.
    if (auto guard = m_mutex.lock(); guard) m_slot = Slot{};
    return done;
}

// Turns the capture's result into the final session. A failed capture or an unusable video path
// makes the stop fail; trouble with the trace, an image, the manifest or the metadata costs just
// that item, and the session is still returned.
Result<std::optional<RecordingSession>> RecordingState::complete_stop(ActiveRecording recording, std::uint64_t elapsed,
                                                                      Result<NativeRecordingArtifacts> stopped) {
    auto& session = recording.session;
    // Done first, for success and failure alike: the capture thread has ended, so the folder no
    // longer belongs to a live recorder.
    clear_active_recorder_marker_for_output_dir(session.output_dir, session.id);
    if (!stopped) {
        remove_recording_folder(recording.backend.output_dir);
        return fail(std::move(stopped).error());
    }
    auto& artifacts = *stopped;
    session.artifact_url = TRY(file_url(artifacts.video_path));
    session.mime_type = artifacts.mime_type;
    session.size_bytes = artifacts.size_bytes;
    session.capture_stats = artifacts.capture_stats;
    if (!artifacts.normalized_720p) session.max_video_height = 0;
    session.marker_count = recording.markers.size();
    session.redacted_event_count = 0;
    session.trace_event_count = 0;
    session.trace_truncated = false;

    auto& log = recording_log();
    // There are three outcomes: an error, success without a file, and a written trace. The event
    // count is set together with the URL, so a trace that cannot be linked leaves the count at 0.
    auto trace = write_native_trace(artifacts.output_dir, session, recording.markers, elapsed);
    if (!trace) {
        log.warn("Failed to write recording trace: {}", trace.error().message);
    } else if (*trace) {
        if (auto url = file_url((*trace)->path)) {
            session.trace_artifact_url = std::move(*url);
            session.trace_event_count = (*trace)->event_count;
        } else {
            log.warn("Failed to resolve recording trace URL: {}", url.error().message);
        }
    }
    session.transcript_segment_count = 0;

    // Here the limit itself is allowed, unlike in add_marker, so the final image still fits after
    // markers have used up their share: a next index of 8 passes.
    if (recording.next_keyframe_index <= kMaxKeyframes) {
        if (auto keyframe = capture_native_keyframe(*recording.facility, artifacts.output_dir, "stop", elapsed,
                                                    recording.next_keyframe_index, recording.window_id))
            recording.keyframes.push_back(std::move(*keyframe));
    }
    // Stays 0 unless the manifest is written and its URL resolves, even if images were taken.
    session.keyframe_count = 0;
    auto manifest = write_native_keyframe_manifest(artifacts.output_dir, recording.keyframes);
    if (!manifest) {
        log.warn("Failed to write recording keyframe manifest: {}", manifest.error().message);
    } else if (*manifest) {
        if (auto url = file_url(**manifest)) {
            session.keyframe_artifact_url = std::move(*url);
            session.keyframe_count = recording.keyframes.size();
        } else {
            log.warn("Failed to resolve recording keyframe URL: {}", url.error().message);
        }
    }

    // Has to follow the steps that fill in the counts and URLs it is given, and come before the
    // metadata, which is to include the verdict.
    auto [status, checks] = recording_quality(session);
    session.quality_status = status;
    session.quality_checks = std::move(checks);

    // The file is written before its own URL is put into the session, so that URL reaches the
    // caller but not the file.
    auto metadata = write_recording_metadata(artifacts.output_dir, session);
    if (!metadata) {
        log.warn("Failed to write recording metadata: {}", metadata.error().message);
    } else if (auto url = file_url(*metadata)) {
        session.metadata_artifact_url = std::move(*url);
    } else {
        log.warn("Failed to resolve recording metadata URL: {}", url.error().message);
    }
    return std::optional(std::move(session));
}

// The short ending used at exit. A capture that ended well keeps its folder with what was recorded
// so far, but gets no trace, manifest or metadata; one that failed has its folder removed.
void RecordingState::finalize_active_recording(std::optional<ActiveRecording> recording) {
    if (!recording) return;
    auto& backend = recording->backend;
    (void)backend.stop.try_send(std::monostate{});
    // On a timeout the thread is detached, so quitting is not held up by it.
    auto ended = backend.thread->join_for(m_options.shutdown_wait);
    if (!ended) {
        // A capture blocked in the platform: quitting goes on; the marker and the folder stay for
        // the next start's sweep.
        recording_log().warn("[Recording] Capture thread still running after {} ms at exit; left to the next start",
                             m_options.shutdown_wait.count());
        return;
    }
    clear_active_recorder_marker_for_output_dir(recording->session.output_dir, recording->session.id);
    if (!*ended) remove_recording_folder(backend.output_dir);
}

void RecordingState::shutdown() {
    // Joined before the lock is taken. This wait has no limit of its own; `shutdown_wait` covers
    // the capture thread alone.
    join_sweep();
    auto guard = m_mutex.lock();
    if (!guard) return;
    // A recording left stopping by a stop whose wait ran out is ended here as an active one is.
    bool const held = m_slot.state == SlotState::Stopping && !m_slot.stop_in_progress && m_slot.active;
    // Idle and starting slots hold no recording to end, and a stop in progress has taken the
    // recording out and finishes it itself.
    if (m_slot.state != SlotState::Active && !held) return;
    auto recording = std::move(m_slot.active);
    m_slot = Slot{};
    // The guard is still held here, so other calls on the slot wait until the capture has ended or
    // been given up.
    finalize_active_recording(std::move(recording));
}

// Compares the id with the active recording or, during a stop, with `stopping_id`. Other ids pass,
// whatever state the slot is in.
Result<void> RecordingState::refuse_active(std::string_view recording_id) {
    auto guard = m_mutex.lock();
    if (!guard) return fail(std::string(kRecordingPoisoned), ErrorKind::Internal);
    bool const active = m_slot.state == SlotState::Active && m_slot.active->session.id == recording_id;
    bool const stopping = m_slot.state == SlotState::Stopping && m_slot.stopping_id == recording_id;
    if (active || stopping) return fail("Stop the active recording before deleting it.", ErrorKind::Busy);
    return {};
}

// Does nothing if the root cannot be determined or a sweep has not been joined yet. `m_sweep` is
// not covered by the slot's lock, so this must not run at the same time as shutdown or
// destruction.
void RecordingState::start_orphan_sweep(AppHandle const& app) {
    auto root = recording_output_root(app);
    if (!root || m_sweep.joinable()) return;
    // The thread gets its own copy of the root and does not use this object.
    m_sweep = std::thread([root = *root] { reap_orphaned_recordings_in(root, ::getpid()); });
}

// Can be called repeatedly: once joined, the thread is no longer joinable, so the destructor can
// follow a shutdown.
void RecordingState::join_sweep() {
    if (m_sweep.joinable()) m_sweep.join();
}

}  // namespace tavro::recording
