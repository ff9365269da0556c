#pragma once
// The test build's capture sources: two sound-server recordings (a PulseAudio server and the sink
// whose monitor is read, 16 kHz mono through libpulse-simple), named by TAVRO_TEST_SOUND_SOURCES
// beside the service-origin override, so the real window records real audio under test. The
// release build never reads the variable: its registry has the platform's openers, which refuse.
//
// The value: "{mic server}#{mic sink};{system server}#{system sink}", at most 4096 bytes, every
// part non-empty and free of '#', ';' and control bytes.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "meetings/capture_registry.hpp"

namespace tavro::meetings {

inline constexpr char kSoundSourcesVariable[] = "TAVRO_TEST_SOUND_SOURCES";
inline constexpr std::size_t kSoundSourcesLimit = 4096;

struct SoundServerSource {
    std::string server;  // as libpulse takes it: "unix:/path/native", ...
    std::string sink;    // recorded from its ".monitor"
    bool operator==(SoundServerSource const&) const = default;
};
struct SoundSourcesOverride {
    SoundServerSource mic;
    SoundServerSource system;
    bool operator==(SoundSourcesOverride const&) const = default;
};

// None for a value that is not of the form above.
std::optional<SoundSourcesOverride> parse_sound_sources_override(std::string_view value);
std::string render_sound_sources_override(SoundSourcesOverride const& value);

// The registry's openers for this build: in the test build the override's sound servers when the
// variable names them, otherwise (and always in the release build) platform_capture_sources().
std::shared_ptr<CaptureSources> build_capture_sources();

#ifdef TAVRO_TEST_BUILD
// The microphone publishes a MicHealth: a failed read (its sink went away) counts one disconnect,
// and it reconnects every 50 ms until the sink is back.
std::shared_ptr<CaptureSources> sound_server_capture_sources(SoundSourcesOverride sources);
#endif

}  // namespace tavro::meetings
