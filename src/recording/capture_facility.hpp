#pragma once
// The screen-capture facility the recorders, the window list and the previews stand on: monitors,
// the desktop's top-level windows, still images and a per-monitor frame stream. Each query may fail
// on its own, so a window whose title cannot be read is still listed. The X11 implementation is in
// x11_capture; unit tests put a scripted one behind the same interface.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace tavro::recording {

// How the four bytes of one pixel are ordered. X11 hands out blue, green, red, padding; the encoder
// takes either order as it is, so a frame is never rearranged before it is known to be kept.
enum class PixelOrder { Rgba, Bgrx };

// Rows top to bottom without padding, width * height * 4 bytes.
struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelOrder order = PixelOrder::Rgba;
    std::vector<std::uint8_t> pixels;
};

// The same pixels as 8-bit RGBA (a Bgrx frame gets alpha 255); an Rgba frame is returned unchanged.
Frame to_rgba(Frame frame);

struct CaptureMonitor {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Result<bool> primary = false;
};

// One top-level window as the platform reports it; every detail is its own query.
struct CaptureWindowInfo {
    std::uint32_t id = 0;  // the X11 window id
    Result<std::uint32_t> pid = 0;
    Result<std::string> app_name = std::string();
    Result<std::string> title = std::string();
    Result<std::int32_t> x = 0;
    Result<std::int32_t> y = 0;
    Result<std::uint32_t> width = 0;
    Result<std::uint32_t> height = 0;
    Result<bool> minimized = false;
    Result<bool> focused = false;
};

// What a frame wait gives: a frame, nothing within the wait, or the end of the stream.
struct FrameTimeout {};
struct FrameStreamEnded {};
using FrameWait = std::variant<Frame, FrameTimeout, FrameStreamEnded>;

// The receiving end of a frame stream, as a recorder thread sees it.
class FrameSource {
public:
    virtual ~FrameSource();
    virtual FrameWait receive(std::chrono::milliseconds wait) = 0;
    // Hands a taken frame's pixel buffer back for the producer to fill again; by default it is freed.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the frame is handed over; dropping it frees it.
    virtual void recycle(Frame /*frame*/) {}
};

// A small channel that keeps the newest frames: a full queue drops its oldest frame for a new one,
// so a slow consumer never holds the grabber back and never reads a stale screen. Closing it
// (the producer ends) is reported once the queued frames are taken. Thread-safe.
class FrameQueue final : public FrameSource {
public:
    explicit FrameQueue(std::size_t capacity = 2);
    FrameWait receive(std::chrono::milliseconds wait) override;
    // False once closed (the frame is dropped).
    bool push(Frame frame);
    void close();
    std::uint64_t dropped() const;
    // Up to kSpareBuffers buffers of frames taken or dropped are kept for the producer, so a stream of
    // large frames does not allocate (and fault in) a new buffer for every grab.
    void recycle(Frame frame) override;
    // A kept buffer (emptied, its capacity kept), or an empty new one.
    std::vector<std::uint8_t> spare_buffer();
    static constexpr std::size_t kSpareBuffers = 3;

private:
    void keep_spare(std::vector<std::uint8_t> buffer);
    std::vector<std::vector<std::uint8_t>> m_spares;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Frame> m_frames;
    std::size_t const m_capacity;
    bool m_closed = false;
    std::uint64_t m_dropped = 0;
};

// The frame-stream recorder of one monitor: started once, stopped once (a second stop does nothing).
// Frames go into its queue from a thread of its own; the queue closes when the stream ends, by a stop
// or because the platform went away.
class FrameStream {
public:
    virtual ~FrameStream();
    virtual Result<void> start() = 0;
    virtual Result<void> stop() = 0;
    virtual FrameSource& frames() = 0;
};

class CaptureFacility {
public:
    virtual ~CaptureFacility();
    virtual Result<std::vector<CaptureMonitor>> monitors() = 0;
    // The top-level client windows, in the platform's order.
    virtual Result<std::vector<CaptureWindowInfo>> windows() = 0;
    virtual Result<Frame> capture_monitor(CaptureMonitor const& monitor) = 0;
    virtual Result<Frame> capture_window(std::uint32_t window_id) = 0;
    virtual Result<std::unique_ptr<FrameStream>> frame_stream(CaptureMonitor const& monitor) = 0;
};

// The facility the commands use, registered once at start-up. Holding it connects to nothing: each
// call opens what it needs on the calling thread.
struct CaptureService {
    std::shared_ptr<CaptureFacility> facility;
};

}  // namespace tavro::recording
