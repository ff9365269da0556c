#pragma once
// Shared by the recording tests: reading little-endian fields back, a scripted capture facility and a
// clock that moves only when the recorder waits or sleeps.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "recording/capture_facility.hpp"
#include "recording/recorders.hpp"

namespace tavro::recording::test {

// ffprobe's "width,decoded frames" line for a video's first stream (its errors included).
inline std::string ffprobe_width_and_frames(std::filesystem::path const& video) {
    std::string out;
    std::FILE* pipe = ::popen(("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                               "stream=width,nb_read_frames -of csv=p=0 '" +
                               video.string() + "' 2>&1")
                                  .c_str(),
                              "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline std::vector<std::uint8_t> read_bytes(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline std::uint32_t u32_at(std::vector<std::uint8_t> const& bytes, std::size_t at) {
    return std::uint32_t{bytes.at(at)} | std::uint32_t{bytes.at(at + 1)} << 8 | std::uint32_t{bytes.at(at + 2)} << 16 |
           std::uint32_t{bytes.at(at + 3)} << 24;
}
inline std::uint16_t u16_at(std::vector<std::uint8_t> const& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes.at(at) | bytes.at(at + 1) << 8);
}
inline std::string code_at(std::vector<std::uint8_t> const& bytes, std::size_t at) {
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

inline Frame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Frame frame{.width = width, .height = height, .order = PixelOrder::Rgba, .pixels = {}};
    frame.pixels.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
        frame.pixels[i] = r;
        frame.pixels[i + 1] = g;
        frame.pixels[i + 2] = b;
        frame.pixels[i + 3] = 0xff;
    }
    return frame;
}

// Time that moves only by sleeps and by what the scripted sources say.
class ManualRecorderClock final : public RecorderClock {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void sleep_for(std::chrono::nanoseconds duration) const override { advance(duration); }
    void advance(std::chrono::nanoseconds duration) const {
        std::lock_guard lock(m_mutex);
        m_now += duration;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::chrono::steady_clock::time_point m_now{std::chrono::seconds(1000)};
};

// A frame source playing a script: each step waits its delay on the clock, then gives its frame,
// times out, or ends the stream. After the script: the stream ends, or (stop_after) the test's
// stop is sent.
class ScriptedFrames final : public FrameSource {
public:
    struct Step {
        std::chrono::milliseconds delay{0};
        std::optional<Frame> frame;  // none: a time-out
        bool end = false;
    };
    ScriptedFrames(ManualRecorderClock const& clock, std::deque<Step> steps, std::function<void()> after = {})
        : m_clock(clock), m_steps(std::move(steps)), m_after(std::move(after)) {}
    FrameWait receive(std::chrono::milliseconds wait) override {
        if (m_steps.empty()) {
            if (m_after) {
                m_after();
                m_after = {};
                m_clock.advance(wait);
                return FrameTimeout{};
            }
            return FrameStreamEnded{};
        }
        Step step = std::move(m_steps.front());
        m_steps.pop_front();
        m_clock.advance(step.delay);
        if (step.end) return FrameStreamEnded{};
        if (!step.frame) return FrameTimeout{};
        return std::move(*step.frame);
    }

private:
    ManualRecorderClock const& m_clock;
    std::deque<Step> m_steps;
    std::function<void()> m_after;
};

class ScriptedStream final : public FrameStream {
public:
    // `stops` counts the stop calls; it outlives the stream, which the recorder destroys.
    ScriptedStream(std::unique_ptr<FrameSource> source, int& stops) : m_source(std::move(source)), m_stops(stops) {}
    Result<void> start() override { return {}; }
    Result<void> stop() override {
        ++m_stops;
        return {};
    }
    FrameSource& frames() override { return *m_source; }

private:
    std::unique_ptr<FrameSource> m_source;
    int& m_stops;
};

// Windows and stills as the test sets them.
class ScriptedFacility final : public CaptureFacility {
public:
    Result<std::vector<CaptureMonitor>> monitors() override {
        if (monitors_hook) monitors_hook();
        if (monitors_error) return fail(*monitors_error);
        return monitor_list;
    }
    Result<std::vector<CaptureWindowInfo>> windows() override {
        if (windows_error) return fail(*windows_error);
        return window_list;
    }
    Result<Frame> capture_monitor(CaptureMonitor const& monitor) override {
        if (monitor_capture) return monitor_capture(monitor);
        return fail("no monitor stills here");
    }
    Result<Frame> capture_window(std::uint32_t id) override {
        ++window_captures;
        if (window_capture) return window_capture(id);
        return fail("no window stills here");
    }
    Result<std::unique_ptr<FrameStream>> frame_stream(CaptureMonitor const& monitor) override {
        if (stream_factory) return stream_factory(monitor);
        return fail("no streams here");
    }

    std::vector<CaptureMonitor> monitor_list;
    std::vector<CaptureWindowInfo> window_list;
    std::optional<Error> windows_error;
    std::function<Result<Frame>(std::uint32_t)> window_capture;
    int window_captures = 0;
    // Set before the facility is shared with a thread; each called on the caller's thread.
    std::function<void()> monitors_hook;
    std::optional<Error> monitors_error;
    std::function<Result<Frame>(CaptureMonitor const&)> monitor_capture;
    std::function<Result<std::unique_ptr<FrameStream>>(CaptureMonitor const&)> stream_factory;
};

// A monitor stream in real time: a frame every 20 ms until stopped, then the end of the stream.
class LiveFrames final : public FrameSource {
public:
    explicit LiveFrames(Frame frame) : m_frame(std::move(frame)) {}
    FrameWait receive(std::chrono::milliseconds wait) override {
        std::unique_lock lock(m_mutex);
        if (m_changed.wait_for(lock, std::min(wait, std::chrono::milliseconds(20)), [this] { return m_stopped; }))
            return FrameStreamEnded{};
        return m_frame;
    }
    void stop() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }

private:
    Frame m_frame;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
};

class LiveStream final : public FrameStream {
public:
    explicit LiveStream(Frame frame, Result<void> start_result = {})
        : m_frames(std::move(frame)), m_start(std::move(start_result)) {}
    Result<void> start() override { return m_start; }
    Result<void> stop() override {
        m_frames.stop();
        return {};
    }
    FrameSource& frames() override { return m_frames; }

private:
    LiveFrames m_frames;
    Result<void> m_start;
};

inline CaptureWindowInfo window_info(std::uint32_t id, std::string app, std::string title, std::uint32_t width = 300,
                                     std::uint32_t height = 200) {
    return CaptureWindowInfo{.id = id,
                             .pid = 4242u,
                             .app_name = std::move(app),
                             .title = std::move(title),
                             .x = 10,
                             .y = 20,
                             .width = width,
                             .height = height,
                             .minimized = false,
                             .focused = false};
}

// The names in `folder`, sorted; none where it cannot be read.
inline std::vector<std::string> entries_in(std::filesystem::path const& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// The session folders ("recording-" and the id) in `root`, sorted.
inline std::vector<std::string> recording_folders_in(std::filesystem::path const& root) {
    std::vector<std::string> out;
    for (auto const& name : entries_in(root))
        if (name.starts_with("recording-")) out.push_back(name);
    return out;
}

}  // namespace tavro::recording::test
