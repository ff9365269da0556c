// A later launch's message and the links it carries, on arbitrary text: a decoded message encodes
// and decodes to itself; the deep links and the other arguments split the arguments between them in
// order; a scheme read is the text up to its first ":"; a link GLib accepts has the scheme we read,
// lower-cased, and a list of links reads as its elements one by one.
// Input: the message text (when it is not a message, its NUL-separated pieces are the arguments).
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/link_urls.hpp"
#include "core/ascii.hpp"
#include "fuzz_check.hpp"
#include "shell/deep_links.hpp"
#include "shell/launch_message.hpp"

namespace {

std::vector<std::string> pieces(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        auto const nul = text.find('\0');
        out.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos) return out;
        text.remove_prefix(nul + 1);
    }
}

bool scheme_character(char c, bool first) {
    bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return first ? letter : letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    using namespace tavro::shell;

    SecondLaunch launch;
    if (auto decoded = decode_launch_message(std::string(text))) {
        auto const again = decode_launch_message(encode_launch_message(*decoded));
        FUZZ_CHECK(again == decoded, text);
        launch = std::move(*decoded);
    } else {
        launch.arguments = pieces(text);
    }

    std::vector<std::string> const schemes{"tavro", "Tavro-Dev"};
    auto const links = deep_link_urls(launch.arguments, schemes);
    auto const kept = without_deep_links(launch.arguments, schemes);
    FUZZ_CHECK(links.size() + kept.size() == launch.arguments.size(), text);
    // Merging the two in argument order gives the arguments back.
    std::size_t next_link = 0, next_kept = 0;
    for (std::size_t index = 0; index < launch.arguments.size(); ++index) {
        auto const& argument = launch.arguments[index];
        if (index > 0 && next_link < links.size() && links[next_link] == argument) {
            ++next_link;
        } else {
            FUZZ_CHECK(next_kept < kept.size() && kept[next_kept] == argument, argument);
            ++next_kept;
        }
    }
    FUZZ_CHECK(next_link == links.size(), text);
    FUZZ_CHECK(launch.arguments.empty() || kept.front() == launch.arguments.front(), text);

    nlohmann::json list = nlohmann::json::array();
    for (auto const& argument : launch.arguments) {
        auto const scheme = url_scheme(argument);
        if (!scheme.empty()) {
            FUZZ_CHECK(argument.starts_with(scheme) && argument[scheme.size()] == ':', argument);
            for (std::size_t i = 0; i < scheme.size(); ++i)
                FUZZ_CHECK(scheme_character(scheme[i], i == 0), argument);
        } else if (auto const colon = argument.find(':'); colon != std::string::npos && colon > 0) {
            bool all = true;
            for (std::size_t i = 0; i < colon; ++i)
                all = all && scheme_character(argument[i], i == 0);
            FUZZ_CHECK(!all, argument);
        }
        if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr)) continue;
        if (auto url = tavro::parse_link_url(argument)) {
            FUZZ_CHECK(url->text == argument, argument);
            FUZZ_CHECK(tavro::ascii_lower(scheme) == url->scheme, argument);
            list.push_back(argument);
        }
    }
    auto const read = tavro::read_url_list(list);
    FUZZ_CHECK(read.has_value() && read->size() == list.size(), list.dump());
    for (std::size_t i = 0; i < list.size(); ++i)
        FUZZ_CHECK((*read)[i] == tavro::parse_link_url(list[i].get<std::string>()), list.dump());
    return 0;
}
