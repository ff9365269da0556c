#pragma once
// Which sound server each capture channel records from, and the test build's override of it
// (TAVRO_TEST_SOUND_SOURCES); the openers are meetings/sound_server_sources.hpp's. Apart, so that
// the fuzz target and the release probe link it alone.
//
// The override's value: "{mic server};{system server}", at most 4096 bytes, both parts non-empty
// and free of ';' and control bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::meetings {

inline constexpr char kSoundSourcesVariable[] = "TAVRO_TEST_SOUND_SOURCES";
inline constexpr std::size_t kSoundSourcesLimit = 4096;

// Which server each channel records from: none is the user's own (libpulse's default lookup:
// PULSE_SERVER, then the session's socket).
struct SoundServerChannels {
    std::optional<std::string> mic_server;
    std::optional<std::string> system_server;
    bool operator==(SoundServerChannels const&) const = default;
};

struct SoundSourcesOverride {
    std::string mic_server;  // as libpulse takes it: "unix:/path/native", ...
    std::string system_server;
    bool operator==(SoundSourcesOverride const&) const = default;
};

// None for a value that is not of the form above.
std::optional<SoundSourcesOverride> parse_sound_sources_override(std::string_view value);
std::string render_sound_sources_override(SoundSourcesOverride const& value);

// The channels of this build: the user's server for both, or in the test build the override's
// servers when the variable holds a value of its form (one that does not is ignored with a Warn).
SoundServerChannels capture_channels();

}  // namespace tavro::meetings
