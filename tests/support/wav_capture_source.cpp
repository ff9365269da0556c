/*
 * Plays prepared samples as if they came from a microphone or from system audio. Each successful
 * open starts a WavFeed, whose thread cuts the samples into frames and sends them through an
 * unbounded channel, while the caller gets the receiving end and a source object that can stop the
 * feed. The feed's mutex and condition variable carry the stop request one way and the end of
 * feeding the other. WavCaptureSources keeps every feed it started, so a test can wait for them
 * all.
 */
#include "support/wav_capture_source.hpp"

#include <atomic>
#include <condition_variable>

namespace tavro::test {

using meetings::PcmFrame;

// The samples, pace and sender are read by the thread without the lock, so they must be set before
// it starts. The mutex guards stopping and fed.
struct WavFeed {
    std::vector<std::int16_t> samples;
    bool real_pace = false;
    Sender<PcmFrame> sender;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool fed = false;
    std::jthread thread;

    // Needed because run() takes no stop token: the join in jthread's own destructor would wait
    // forever on a run() that never sees stopping.
    ~WavFeed() { stop(); }

    void run() {
        constexpr std::size_t kFrame = 320;  // 20 ms
        auto next = std::chrono::steady_clock::now();
        // The last frame may be shorter: 700 samples give frames of 320, 320 and 60. With no
        // samples the loop is skipped and the feed counts as fed at once.
        for (std::size_t at = 0; at < samples.size(); at += kFrame) {
            std::size_t const end = std::min(samples.size(), at + kFrame);
            PcmFrame frame{.samples = std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                                                samples.begin() + static_cast<std::ptrdiff_t>(end))};
            if (!sender.try_send(std::move(frame))) break;
            if (real_pace) {
                // Moves a fixed schedule forward rather than sleeping 20 ms from now, so time
                // spent sending does not add up as drift.
                next += std::chrono::milliseconds(20);
                std::unique_lock lock(mutex);
                // Returns true only when a stop is requested, which cuts the pause short; reaching
                // the deadline returns false and the next frame goes out.
                if (changed.wait_until(lock, next, [&] { return stopping; })) break;
            }
        }
        std::unique_lock lock(mutex);
        // Also reached after an early break, so fed means that sending is over, not that every
        // sample went out.
        fed = true;
        changed.notify_all();
        changed.wait(lock, [&] { return stopping; });
    }

    void stop() {
        {
            // The lock must be released before the join, because run() needs the mutex to see
            // stopping and finish.
            std::lock_guard lock(mutex);
            stopping = true;
            changed.notify_all();
        }
        if (thread.joinable()) thread.join();
        // Closed after the join, so the thread can't be sending at that moment. Running out of
        // samples alone does not close the channel.
        sender.close();
    }
};

namespace {

std::shared_ptr<WavFeed> start_feed(std::vector<std::int16_t> samples, bool real_pace, Receiver<PcmFrame>& out) {
    auto [sender, receiver] = make_unbounded_channel<PcmFrame>();
    auto feed = std::make_shared<WavFeed>();
    feed->samples = std::move(samples);
    feed->real_pace = real_pace;
    feed->sender = std::move(sender);
    out = std::move(receiver);
    // Captures a raw pointer because a shared one would let the thread keep its own feed alive.
    // The pointer stays valid since the destructor joins the thread.
    feed->thread = std::jthread([raw = feed.get()] { raw->run(); });
    return feed;
}

class WavMic final : public meetings::NativeMicSource {
public:
    WavMic(std::shared_ptr<WavFeed> feed, std::shared_ptr<meetings::MicHealth> health)
        : m_feed(std::move(feed)), m_health(std::move(health)) {}
    std::shared_ptr<meetings::MicHealth> health() override { return m_health; }
    void stop() override {
        m_feed->stop();
        // The health is null unless the options ask for it. It turns disconnected only after the
        // feed has stopped.
        if (m_health) m_health->connected.store(false);
    }

private:
    std::shared_ptr<WavFeed> m_feed;
    std::shared_ptr<meetings::MicHealth> m_health;
};

class WavSystem final : public meetings::SystemAudioSource {
public:
    explicit WavSystem(std::shared_ptr<WavFeed> feed) : m_feed(std::move(feed)) {}
    void stop() override { m_feed->stop(); }

private:
    std::shared_ptr<WavFeed> m_feed;
};

}  // namespace

std::expected<meetings::OpenedMic, meetings::CaptureError> WavCaptureSources::open_native_mic() {
    if (!m_options.mic) {
        return std::unexpected(meetings::CaptureError{.kind = meetings::CaptureError::Kind::DeviceUnavailable,
                                                      .message = "no default input device"});
    }
    Receiver<PcmFrame> frames;
    // The samples are copied into the feed, so each open plays them from the start.
    auto feed = start_feed(*m_options.mic, m_options.real_pace, frames);
    std::shared_ptr<meetings::MicHealth> health;
    if (m_options.mic_health) {
        health = std::make_shared<meetings::MicHealth>();
        health->connected.store(true);
    }
    std::lock_guard lock(m_mutex);
    ++m_mic_opens;
    // This shared ownership keeps the feed alive after its source is dropped, so dropping the
    // source without stop() does not end the feed.
    m_feeds.push_back(feed);
    return meetings::OpenedMic{.source = std::make_shared<WavMic>(feed, health), .frames = std::move(frames)};
}

std::optional<meetings::OpenedSystemAudio> WavCaptureSources::open_system_audio() {
    // Having no system audio is an empty result here, not an error as for the microphone, and it
    // isn't counted as an open.
    if (!m_options.system) return std::nullopt;
    Receiver<PcmFrame> frames;
    auto feed = start_feed(*m_options.system, m_options.real_pace, frames);
    std::lock_guard lock(m_mutex);
    ++m_system_opens;
    m_feeds.push_back(feed);
    return meetings::OpenedSystemAudio{.source = std::make_shared<WavSystem>(feed), .frames = std::move(frames)};
}

std::size_t WavCaptureSources::mic_opens() const {
    std::lock_guard lock(m_mutex);
    return m_mic_opens;
}

std::size_t WavCaptureSources::system_opens() const {
    std::lock_guard lock(m_mutex);
    return m_system_opens;
}

void WavCaptureSources::wait_until_fed() const {
    std::vector<std::shared_ptr<WavFeed>> feeds;
    {
        // Copies the list so that the waits below don't hold m_mutex and block further opens.
        std::lock_guard lock(m_mutex);
        feeds = m_feeds;
    }
    for (auto const& feed : feeds) {
        std::unique_lock lock(feed->mutex);
        // The 30 seconds apply to each feed in turn, and the call returns normally even if the
        // time runs out.
        feed->changed.wait_for(lock, std::chrono::seconds(30), [&] { return feed->fed; });
    }
}

}  // namespace tavro::test
