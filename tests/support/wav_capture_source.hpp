#pragma once
// Capture sources over prepared audio: the microphone and the system audio each play a
// recording as 20 ms frames of 16 kHz mono, at real pace or as fast as the receiver takes them,
// then stay open and silent until stopped. Stop blocks until the feeding thread has ended. The
// microphone can publish a MicHealth (connected while open).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "meetings/capture_registry.hpp"

namespace tavro::test {

struct WavSourceOptions {
    std::optional<std::vector<std::int16_t>> mic{};     // none: the microphone does not open
    std::optional<std::vector<std::int16_t>> system{};  // none: no system audio
    bool real_pace = false;
    bool mic_health = false;
};

class WavCaptureSources final : public meetings::CaptureSources {
public:
    explicit WavCaptureSources(WavSourceOptions options) : m_options(std::move(options)) {}

    std::expected<meetings::OpenedMic, meetings::CaptureError> open_native_mic() override;
    std::optional<meetings::OpenedSystemAudio> open_system_audio() override;

    std::size_t mic_opens() const;
    std::size_t system_opens() const;
    // Blocks until every recording opened so far has been fed whole.
    void wait_until_fed() const;

private:
    WavSourceOptions m_options;
    mutable std::mutex m_mutex;
    std::size_t m_mic_opens = 0;
    std::size_t m_system_opens = 0;
    std::vector<std::shared_ptr<struct WavFeed>> m_feeds;
};

}  // namespace tavro::test
