// The web view's capture grant on arbitrary page addresses and request flags: only a microphone
// request alone, of the application's own origin, is ever granted.
// Input: one flag byte (bit 0 audio, bit 1 video, bit 2 display), then the page URI.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "shell/front_end.hpp"
#include "shell/media_grant.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    auto const text = tavro::fuzz::bytes(data + 1, size - 1);
    tavro::shell::MediaRequest const request{
        .page_uri = text, .audio = (data[0] & 1U) != 0, .video = (data[0] & 2U) != 0, .display = (data[0] & 4U) != 0};
    if (tavro::shell::grant_media_request(request)) {
        FUZZ_CHECK(request.audio && !request.video && !request.display, std::string(text));
        FUZZ_CHECK(text.starts_with(tavro::shell::kAppOrigin), std::string(text));
        auto const rest = text.substr(tavro::shell::kAppOrigin.size());
        FUZZ_CHECK(rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#', std::string(text));
    }
    return 0;
}
