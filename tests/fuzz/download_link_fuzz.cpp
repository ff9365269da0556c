// An employee file's download-link reply on arbitrary bytes, and the link check on the url it gives.
// A reply is taken exactly when it is a JSON object whose "data" is an object, with data's string
// members as they are; a link written back reads the same. A link passes the check exactly when a
// reference check of the target's own (prefix "http://" or "https://" in any case, a first byte
// after it that is not "/", only visible ASCII) passes it, and nothing else passes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "employees/download_link.hpp"
#include "fuzz_check.hpp"

namespace {

bool starts_without_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool reference_web_link(std::string_view url) {
    for (unsigned char const c : url)
        if (c <= 0x20 || c >= 0x7F) return false;
    std::size_t after = 0;
    if (starts_without_case(url, "https://"))
        after = 8;
    else if (starts_without_case(url, "http://"))
        after = 7;
    else
        return false;
    return url.size() > after && url[after] != '/';
}

void check_link(std::string_view url) {
    bool const taken = tavro::employees::is_web_link(url);
    FUZZ_CHECK(taken == reference_web_link(url), url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // The backend reads at most 64 KiB of the reply.
    if (size > 64 * 1024) return 0;
    auto const input = tavro::fuzz::bytes(data, size);
    check_link(input);

    auto const link = tavro::employees::link_of(input);
    auto const parsed = nlohmann::json::parse(input, nullptr, false);
    bool const shaped = parsed.is_object() && parsed.contains("data") && parsed["data"].is_object();
    FUZZ_CHECK(link.has_value() == shaped, input);
    if (!link) return 0;
    auto const& body = parsed["data"];
    auto const member = [&body](char const* name) {
        auto const found = body.find(name);
        return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    FUZZ_CHECK(link->url == member("url"), input);
    FUZZ_CHECK(link->expires_at == member("expires_at"), input);
    check_link(link->url);

    // Written back, the link reads as itself.
    // Written back (the reader took only valid UTF-8), the link reads as itself.
    auto const written = nlohmann::json{{"data", {{"url", link->url}, {"expires_at", link->expires_at}}}}.dump();
    auto const again = tavro::employees::link_of(written);
    FUZZ_CHECK(again.has_value(), written);
    FUZZ_CHECK(again->url == link->url && again->expires_at == link->expires_at, written);
    return 0;
}
