// The asset scheme's Range header against files of every length: ranges lie inside the file, are
// cut to the per-range cap, are few enough, and a simple "bytes=a-b" or "bytes=-n" means what it says.
// The first eight bytes are the file's length; the rest is the header.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "shell/asset_protocol.hpp"

using tavro::shell::RangeRequest;

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t length = 0;
    std::memcpy(&length, data, 8);
    // Mostly small files, where the edges are; now and then any length at all.
    if ((length >> 63) == 0) length %= 4096;
    auto const header = tavro::fuzz::bytes(data + 8, size - 8);
    auto const request = tavro::shell::parse_range_header(header, length);

    std::string detail = std::string(header) + " / " + std::to_string(length);
    if (request.kind != RangeRequest::Kind::Ranges) {
        FUZZ_CHECK(request.ranges.empty(), detail);
    } else {
        FUZZ_CHECK(!request.ranges.empty(), detail);
        FUZZ_CHECK(request.ranges.size() <= tavro::shell::kMaxRanges, detail);
        for (auto const& range : request.ranges) {
            FUZZ_CHECK(range.first <= range.last, detail);
            FUZZ_CHECK(range.last < length, detail);
            FUZZ_CHECK(range.last - range.first < tavro::shell::kMaxRangeBytes, detail);
        }
    }

    // "bytes=a-b" with plain digits: the range from a, to b or the file's end, cut to the cap.
    if (header.starts_with("bytes=")) {
        auto const spec = header.substr(6);
        auto const dash = spec.find('-');
        if (dash != std::string_view::npos) {
            auto const first = number(spec.substr(0, dash));
            auto const last = number(spec.substr(dash + 1));
            // "bytes=-n": the last n bytes of a file that has any, from where they begin.
            if (dash == 0 && last && *last > 0 && length > 0) {
                FUZZ_CHECK(request.kind == RangeRequest::Kind::Ranges && request.ranges.size() == 1, detail);
                FUZZ_CHECK(request.ranges[0].first == (*last >= length ? 0 : length - *last), detail);
            }
            if (first && last && *first <= *last) {
                if (*first >= length) {
                    FUZZ_CHECK(request.kind == RangeRequest::Kind::Unsatisfiable, detail);
                } else {
                    FUZZ_CHECK(request.kind == RangeRequest::Kind::Ranges, detail);
                    FUZZ_CHECK(request.ranges.size() == 1, detail);
                    auto end = std::min(*last, length - 1);
                    if (end - *first >= tavro::shell::kMaxRangeBytes) end = *first + tavro::shell::kMaxRangeBytes - 1;
                    FUZZ_CHECK(request.ranges[0].first == *first, detail);
                    FUZZ_CHECK(request.ranges[0].last == end, detail);
                }
            }
        }
    }
    return 0;
}
