#pragma once
// The capture sources: recordings from a sound server (PulseAudio, or PipeWire's pulse server)
// through libpulse on its threaded main loop, 16 kHz mono. The microphone is the server's default
// source, the system audio the default sink's monitor. Every build opens the user's server; the
// test build may name, per channel, another server (TAVRO_TEST_SOUND_SOURCES), whose defaults are
// then used the same way, so the tests run this very code.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meetings/capture_registry.hpp"
#include "meetings/sound_sources_override.hpp"

namespace tavro::meetings {

struct SoundServerOptions {
    std::chrono::milliseconds connect_limit{5'000};  // each open: connect, server facts, stream ready
    std::chrono::milliseconds retry_interval{50};    // between reconnects after a loss
};

// A lost connection (device gone, server gone) is retried every `retry_interval` until stop. A
// stream's sample count stays on the wall clock: time the server sent nothing for (a loss, or a
// monitored sink playing nothing) goes before the next data as silence once it passes 100 ms.
// The microphone's MicHealth counts each loss as one disconnect. A microphone that is only the
// monitor of the default sink of the same server is no microphone.
std::shared_ptr<CaptureSources> sound_server_capture_sources(SoundServerChannels channels,
                                                             SoundServerOptions options = {});

// The registry's openers: sound_server_capture_sources(capture_channels()).
std::shared_ptr<CaptureSources> build_capture_sources();

}  // namespace tavro::meetings
