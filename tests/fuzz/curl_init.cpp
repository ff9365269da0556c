// libcurl's global set-up as core/http_client.cpp does it, for the targets that parse URLs with libcurl
// but never send a request.
#include "core/curl.hpp"

namespace tavro::curl {

bool ensure_global_init() {
    static bool const initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return initialised;
}

}  // namespace tavro::curl
