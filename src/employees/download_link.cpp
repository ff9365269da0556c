#include "employees/download_link.hpp"

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"

namespace tavro::employees {

std::optional<DownloadLink> link_of(std::string_view body) {
    auto const parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_object()) return std::nullopt;
    auto const& data = parsed["data"];
    DownloadLink link;
    if (auto url = data.find("url"); url != data.end() && url->is_string()) link.url = url->get<std::string>();
    if (auto at = data.find("expires_at"); at != data.end() && at->is_string())
        link.expires_at = at->get<std::string>();
    return link;
}

bool is_web_link(std::string_view url) {
    auto const scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    auto const scheme = ascii_lower(url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return false;
    auto const rest = url.substr(scheme_end + 3);
    if (rest.empty() || rest.front() == '/') return false;
    for (unsigned char const c : url)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace tavro::employees
