/*
 * Turns a JSON array of texts into parsed URLs with GLib's parser, stopping at the first element
 * that is not a valid URL.
 */
#include "app/link_urls.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>

namespace tavro {

// Strict parsing, as a URL type would do it.
std::optional<LinkUrl> parse_link_url(std::string const& text) {
    GError* error = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (uri == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // The getters return strings owned by uri, so they are copied into the result before the unref
    // releases them.
    LinkUrl parsed{text, g_uri_get_scheme(uri), g_uri_get_path(uri)};
    g_uri_unref(uri);
    return parsed;
}

std::optional<std::vector<LinkUrl>> read_url_list(nlohmann::json const& payload) {
    if (!payload.is_array()) return std::nullopt;
    std::vector<LinkUrl> urls;
    for (auto const& element : payload) {
        if (!element.is_string()) return std::nullopt;
        auto url = parse_link_url(element.get<std::string>());
        if (!url) return std::nullopt;
        urls.push_back(std::move(*url));
    }
    return urls;
}

}  // namespace tavro
