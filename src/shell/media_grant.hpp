#pragma once
// Which capture requests of a page the web view grants. Dictation needs the microphone of the
// application's own page and nothing else: a camera, a screen share, a request that also wants
// video, or a request of any other page is denied. No GTK here.
#include <string_view>

namespace tavro::shell {

struct MediaRequest {
    // The address of the page that asks (the web view's current URI).
    std::string_view page_uri;
    bool audio = false;
    bool video = false;
    bool display = false;
};

// Whether `uri` belongs to the application's own origin ("tavro-app://localhost" and its paths).
bool is_app_origin(std::string_view uri);

bool grant_media_request(MediaRequest const& request);

}  // namespace tavro::shell
