// The gateway bridge's checks of a page-chosen request: the URL (parsed once, compared with the
// vendor API origin) and the header map. An accepted URL renders to a text that parses back to the
// same parts; the origin check accepts exactly the URLs whose scheme, host and port are the vendor's;
// an accepted header map holds only lower-case token names and values without control bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "core/service_urls.hpp"
#include "fuzz_check.hpp"
#include "gateway/gateway_url.hpp"

namespace {

namespace gw = tavro::gateway_http;

// The input cut at NUL bytes: the URL first, then header names and values in turn.
std::vector<std::string_view> fields_of(std::string_view input) {
    std::vector<std::string_view> fields;
    while (fields.size() < 9) {
        auto const nul = input.find('\0');
        fields.push_back(input.substr(0, nul));
        if (nul == std::string_view::npos) break;
        input.remove_prefix(nul + 1);
    }
    return fields;
}

void check_url(std::string_view text) {
    auto const parsed = gw::ParsedUrl::parse(text);
    auto const validated = gw::validate_gateway_url(text);
    if (!parsed) {
        FUZZ_CHECK(parsed.error().message.starts_with("Invalid gateway URL: "), parsed.error().message);
        FUZZ_CHECK(!validated, text);
        return;
    }
    FUZZ_CHECK(!parsed->host().empty(), text);
    FUZZ_CHECK(parsed->host() == tavro::ascii_lower(parsed->host()), text);
    FUZZ_CHECK(parsed->scheme() == tavro::ascii_lower(parsed->scheme()), text);
    FUZZ_CHECK(parsed->handle() != nullptr, text);

    // What is sent is the rendering; it must read back as the URL that was checked.
    auto const again = gw::ParsedUrl::parse(parsed->text());
    FUZZ_CHECK(again.has_value(), parsed->text());
    FUZZ_CHECK(again->scheme() == parsed->scheme() && again->host() == parsed->host() &&
                   again->port() == parsed->port() && again->path() == parsed->path(),
               parsed->text());
    FUZZ_CHECK(again->text() == parsed->text(), parsed->text());

    auto const base = gw::ParsedUrl::parse(tavro::vendor_api_origin());
    FUZZ_CHECK(base.has_value(), tavro::vendor_api_origin());
    bool const same_origin =
        parsed->scheme() == base->scheme() && parsed->host() == base->host() && parsed->port() == base->port();
    FUZZ_CHECK(validated.has_value() == same_origin, text);
    if (validated) {
        FUZZ_CHECK(validated->origin() == base->origin(), text);
        FUZZ_CHECK(validated->text() == parsed->text(), text);
    } else {
        FUZZ_CHECK(validated.error().message == "Gateway bridge only allows " + base->origin() + " requests",
                   validated.error().message);
    }
}

void check_headers(std::vector<std::string_view> const& fields) {
    std::map<std::string, std::string> headers;
    for (std::size_t i = 1; i + 1 < fields.size(); i += 2)
        headers.insert_or_assign(std::string(fields[i]), std::string(fields[i + 1]));
    auto const map = gw::build_header_map(headers);
    if (!map) {
        FUZZ_CHECK(map.error().message.starts_with("Invalid request header "), map.error().message);
        return;
    }
    FUZZ_CHECK(map->size() <= headers.size(), fields[0]);
    for (auto const& [name, value] : *map) {
        FUZZ_CHECK(name == tavro::ascii_lower(name), name);
        FUZZ_CHECK(!gw::http_token_fault(name).has_value(), name);
        FUZZ_CHECK(name != "host" && name != "origin" && name != "connection" && name != "content-length" &&
                       name != "x-tavro-auth-handle",
                   name);
        for (unsigned char c : value)
            FUZZ_CHECK(c >= 0x20 ? c != 0x7F : c == '\t', value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const fields = fields_of(tavro::fuzz::bytes(data, size));
    check_url(fields[0]);
    // The same text on the vendor's own origin, so the accepting side is reached as often as the refusing one.
    check_url(tavro::vendor_api_origin() + std::string(fields[0]));
    check_headers(fields);
    return 0;
}
