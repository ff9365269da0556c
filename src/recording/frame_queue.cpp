/*
 * Passes frames from a producer to a consumer through a bounded queue guarded by one mutex, and
 * converts frames to RGBA. When the queue is full the oldest frame gives way to the newest. Pixel
 * buffers circulate: recycle takes them back and spare_buffer hands them out to be filled again.
 */
#include <utility>

#include "recording/capture_facility.hpp"

namespace tavro::recording {

FrameSource::~FrameSource() = default;
FrameStream::~FrameStream() = default;
CaptureFacility::~CaptureFacility() = default;

Frame to_rgba(Frame frame) {
    if (frame.order == PixelOrder::Rgba) return frame;
    auto* p = frame.pixels.data();
    auto const n = frame.pixels.size() / 4;
    for (std::size_t i = 0; i < n; ++i, p += 4) {
        // Swaps the first and third byte in place; the fourth is set to opaque, as it holds no
        // alpha in the other order.
        std::swap(p[0], p[2]);
        p[3] = 0xff;
    }
    frame.order = PixelOrder::Rgba;
    return frame;
}

// A capacity of 0 becomes 1, since push would otherwise call front on an empty queue.
FrameQueue::FrameQueue(std::size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

FrameWait FrameQueue::receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, wait, [&] { return !m_frames.empty() || m_closed; });
    // Queued frames are handed out even after close; only an empty, closed queue reports the end.
    if (!m_frames.empty()) {
        Frame frame = std::move(m_frames.front());
        m_frames.pop_front();
        return frame;
    }
    if (m_closed) return FrameStreamEnded{};
    return FrameTimeout{};
}

bool FrameQueue::push(Frame frame) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        if (m_frames.size() >= m_capacity) {
            keep_spare(std::move(m_frames.front().pixels));
            m_frames.pop_front();
            ++m_dropped;
        }
        m_frames.push_back(std::move(frame));
    }
    m_changed.notify_one();
    return true;
}

void FrameQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
}

// Needs m_mutex held, as push and recycle do. A buffer beyond kSpareBuffers is freed.
void FrameQueue::keep_spare(std::vector<std::uint8_t> buffer) {
    if (m_spares.size() < kSpareBuffers && buffer.capacity() > 0) m_spares.push_back(std::move(buffer));
}

void FrameQueue::recycle(Frame frame) {
    std::lock_guard lock(m_mutex);
    keep_spare(std::move(frame.pixels));
}

std::vector<std::uint8_t> FrameQueue::spare_buffer() {
    std::lock_guard lock(m_mutex);
    if (m_spares.empty()) return {};
    auto buffer = std::move(m_spares.back());
    m_spares.pop_back();
    // Empties the vector but keeps its capacity, which is the point of reusing it.
    buffer.clear();
    return buffer;
}

std::uint64_t FrameQueue::dropped() const {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

}  // namespace tavro::recording
