// The capture channels as a release build compiles them (without TAVRO_TEST_BUILD), one per line:
// tests/demo/release_ignores_sound_override checks that the test override does not move them off
// the user's sound server.
#include <cstdio>

#include "meetings/sound_sources_override.hpp"

int main() {
    auto const channels = tavro::meetings::capture_channels();
    std::printf("mic %s\n", channels.mic_server ? channels.mic_server->c_str() : "(the user's server)");
    std::printf("system %s\n", channels.system_server ? channels.system_server->c_str() : "(the user's server)");
    return 0;
}
