#pragma once
// The only header that includes <curl/curl.h>. Include it from .cpp files only: libcurl's types stay out
// of every public header.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace tavro::curl {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL; nullopt when the URL has none.
inline std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// curl_global_init is not thread-safe; every user calls this first and the first call does the work.
// False when libcurl could not initialise.
bool ensure_global_init();

}  // namespace tavro::curl

namespace tavro::http {
// See core/http_client.hpp. The handle is never changed once made; a transfer uses it read-only.
struct ParsedUrlHandle {
    curl::Url url;
};
}  // namespace tavro::http
