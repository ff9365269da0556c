// Only the test build reads the variable.
#include "meetings/sound_sources_override.hpp"

#include <cstdlib>

#ifdef TAVRO_TEST_BUILD
#include "meetings/meeting_log.hpp"
#endif

namespace tavro::meetings {

std::optional<SoundSourcesOverride> parse_sound_sources_override(std::string_view value) {
    if (value.empty() || value.size() > kSoundSourcesLimit) return std::nullopt;
    for (char const c : value) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would turn negative,
        // count as below 0x20 and get a path with such letters refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    auto const semicolon = value.find(';');
    // Exactly one semicolon passes: "a;b" gives "a" and "b", while "a" and "a;b;c" are both
    // refused.
    if (semicolon == std::string_view::npos || value.find(';', semicolon + 1) != std::string_view::npos)
        return std::nullopt;
    SoundSourcesOverride out{.mic_server = std::string(value.substr(0, semicolon)),
                             .system_server = std::string(value.substr(semicolon + 1))};
    if (out.mic_server.empty() || out.system_server.empty()) return std::nullopt;
    return out;
}

// Undoes the parse for a value the parse accepted. Nothing is checked, so a server holding ';'
// renders to text the parse refuses.
std::string render_sound_sources_override(SoundSourcesOverride const& value) {
    return value.mic_server + ";" + value.system_server;
}

SoundServerChannels capture_channels() {
#ifdef TAVRO_TEST_BUILD
    // Unset and empty both mean no override and log nothing.
    if (char const* value = std::getenv(kSoundSourcesVariable); value != nullptr && *value != '\0') {
        if (auto servers = parse_sound_sources_override(value))
            return {.mic_server = std::move(servers->mic_server), .system_server = std::move(servers->system_server)};
        meeting_log().warn("[meeting] {} ignored: not two sound servers", kSoundSourcesVariable);
    }
#endif
    return {};
}

}  // namespace tavro::meetings
