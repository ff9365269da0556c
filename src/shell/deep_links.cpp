#include "shell/deep_links.hpp"
#include "core/ascii.hpp"

#include <algorithm>

namespace tavro::shell {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string_view url_scheme(std::string_view text) {
    if (text.empty() || !is_letter(text.front())) return {};
    for (std::size_t index = 1; index < text.size(); ++index) {
        char const c = text[index];
        if (c == ':') return text.substr(0, index);
        if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

namespace {

bool is_deep_link(std::string_view argument, std::span<std::string const> schemes) {
    auto const scheme = url_scheme(argument);
    return !scheme.empty() &&
           std::ranges::any_of(schemes, [&](std::string const& known) { return ascii_iequals(known, scheme); });
}

}  // namespace

std::vector<std::string> deep_link_urls(std::span<std::string const> arguments, std::span<std::string const> schemes) {
    std::vector<std::string> urls;
    // The first argument is the program itself, whatever it looks like.
    for (auto const& argument : arguments.subspan(std::min<std::size_t>(1, arguments.size()))) {
        if (is_deep_link(argument, schemes)) urls.push_back(argument);
    }
    return urls;
}

std::vector<std::string> without_deep_links(std::span<std::string const> arguments,
                                            std::span<std::string const> schemes) {
    std::vector<std::string> kept;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (index == 0 || !is_deep_link(arguments[index], schemes)) kept.push_back(arguments[index]);
    }
    return kept;
}

}  // namespace tavro::shell
