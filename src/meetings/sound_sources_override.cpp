// The reader of the test build's sound-server override, apart so that its fuzz target links it
// alone; only the test build reads the variable (sound_server_sources.cpp).
#include "meetings/sound_server_sources.hpp"

namespace tavro::meetings {

namespace {

std::optional<SoundServerSource> parse_source(std::string_view part) {
    auto const hash = part.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    SoundServerSource out{.server = std::string(part.substr(0, hash)), .sink = std::string(part.substr(hash + 1))};
    if (out.server.empty() || out.sink.empty() || out.sink.find('#') != std::string::npos) return std::nullopt;
    return out;
}

}  // namespace

std::optional<SoundSourcesOverride> parse_sound_sources_override(std::string_view value) {
    if (value.empty() || value.size() > kSoundSourcesLimit) return std::nullopt;
    for (char const c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    auto const semicolon = value.find(';');
    if (semicolon == std::string_view::npos || value.find(';', semicolon + 1) != std::string_view::npos)
        return std::nullopt;
    auto mic = parse_source(value.substr(0, semicolon));
    auto system = parse_source(value.substr(semicolon + 1));
    if (!mic || !system) return std::nullopt;
    return SoundSourcesOverride{.mic = std::move(*mic), .system = std::move(*system)};
}

std::string render_sound_sources_override(SoundSourcesOverride const& value) {
    return value.mic.server + "#" + value.mic.sink + ";" + value.system.server + "#" + value.system.sink;
}

}  // namespace tavro::meetings
