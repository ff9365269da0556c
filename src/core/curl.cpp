// libcurl's global set-up, apart from the HTTP client: the URL checks that parse with libcurl call it too.
#include "core/curl.hpp"

namespace tavro::curl {

bool ensure_global_init() {
    static bool const initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialised;
}

}  // namespace tavro::curl
