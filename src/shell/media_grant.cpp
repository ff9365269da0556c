/*
 * Grants a page capture by comparing its address and the requested devices.
 */
#include "shell/media_grant.hpp"

#include "shell/front_end.hpp"

namespace tavro::shell {

bool is_app_origin(std::string_view uri) {
    if (!uri.starts_with(kAppOrigin)) return false;
    if (uri.size() == kAppOrigin.size()) return true;
    char const next = uri[kAppOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

bool grant_media_request(MediaRequest const& request) {
    return is_app_origin(request.page_uri) && request.audio && !request.video && !request.display;
}

}  // namespace tavro::shell
