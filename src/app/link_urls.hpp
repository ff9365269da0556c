#pragma once
// The URLs a launch's "open URLs" event carries, read strictly: a relative or malformed text is no
// URL, and one such element refuses the whole list.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavro {

struct LinkUrl {
    std::string text;    // as given
    std::string scheme;  // lower-cased
    std::string path;    // as written, not decoded
    bool operator==(LinkUrl const&) const = default;
};

std::optional<LinkUrl> parse_link_url(std::string const& text);
// A JSON array of URL texts; none for anything else.
std::optional<std::vector<LinkUrl>> read_url_list(nlohmann::json const& payload);

}  // namespace tavro
