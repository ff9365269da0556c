// The asset address's path on arbitrary text: a path taken is absolute, holds no NUL and never a
// ".." segment; a refusal names one of the reader's reasons; the path read, percent-encoded again,
// reads the same; a query or fragment changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "shell/asset_protocol.hpp"

namespace {

std::string percent_encoded(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain)
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

bool has_dot_dot_segment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto const end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const uri = tavro::fuzz::bytes(data, size);
    auto const prefix = fmt::format("{}://localhost/", tavro::shell::kAssetScheme);
    auto const read = tavro::shell::asset_path(uri);
    auto const& reason = read.invalid_reason;
    FUZZ_CHECK(reason.empty() || reason == "not an asset address of this application" ||
                   reason == "the path holds a NUL byte" || reason == "the path is not absolute" ||
                   reason == "the path leaves its folder with \"..\"",
               reason);
    auto const address = uri.substr(0, uri.find_first_of("?#"));
    FUZZ_CHECK((reason == "not an asset address of this application") == !address.starts_with(prefix), uri);
    if (!address.starts_with(prefix)) return 0;
    if (reason.empty()) {
        FUZZ_CHECK(read.path.starts_with('/'), read.path);
        FUZZ_CHECK(read.path.find('\0') == std::string::npos, read.path);
        FUZZ_CHECK(!has_dot_dot_segment(read.path), read.path);
    } else if (reason == "the path leaves its folder with \"..\"") {
        FUZZ_CHECK(has_dot_dot_segment(read.path), read.path);
    }
    auto const again = tavro::shell::asset_path(prefix + percent_encoded(read.path));
    FUZZ_CHECK(again.path == read.path && again.invalid_reason == reason, read.path);
    auto const with_query = tavro::shell::asset_path(std::string(address) + "?v=1#top");
    FUZZ_CHECK(with_query.path == read.path && with_query.invalid_reason == reason, uri);
    return 0;
}
