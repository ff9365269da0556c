#pragma once
// The vendor's answer to an employee file's download-link request, and the check of the link it
// gives. Pure: no I/O, so the fuzz target drives it alone.
#include <optional>
#include <string>
#include <string_view>

namespace tavro::employees {

struct DownloadLink {
    std::string url;
    std::string expires_at;
};

// {data: {url, expires_at}}; a member of another type counts as missing (empty). nullopt when the
// body is not such an object.
std::optional<DownloadLink> link_of(std::string_view body);

// An absolute http or https address (the scheme in any case) with a host part, every byte visible
// ASCII: nothing else is fetched.
bool is_web_link(std::string_view url);

}  // namespace tavro::employees
