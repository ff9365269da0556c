// The phone bridge's line reader on arbitrary child output cut at arbitrary points. Whatever the
// cuts, the outcomes are the input split at LF: a line up to the limit comes out whole (its bytes
// as sent when they are UTF-8, else one "not UTF-8"), a longer one is reported once as too large
// and never held, and a last piece without LF is a line like any other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "phone_bridge/line_reader.hpp"

namespace {

constexpr std::size_t kFuzzMaxLine = 32;

std::string describe(tavro::phone_bridge::LineOutcome const& outcome) {
    using Kind = tavro::phone_bridge::LineOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Line:
            return "L:" + outcome.text;
        case Kind::TooLarge:
            return "E";
        case Kind::NotUtf8:
            return "U";
    }
    return "?";
}

std::vector<std::string> expected(std::string_view bytes) {
    std::vector<std::string> out;
    while (!bytes.empty()) {
        auto const feed = bytes.find('\n');
        auto const line = bytes.substr(0, feed);
        if (line.size() > kFuzzMaxLine)
            out.emplace_back("E");
        else if (!tavro::unicode::is_valid_utf8(line))
            out.emplace_back("U");
        else
            out.push_back("L:" + std::string(line));
        if (feed == std::string_view::npos) break;
        bytes.remove_prefix(feed + 1);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the cuts: piece lengths cycle through 1..(byte % 13 + 1).
    std::size_t const longest = data[0] % 13 + 1;
    auto const input = tavro::fuzz::bytes(data + 1, size - 1);
    tavro::phone_bridge::BoundedLineReader reader(kFuzzMaxLine);
    std::vector<std::string> got;
    std::size_t at = 0;
    std::size_t piece = 1;
    while (at < input.size()) {
        auto const cut = input.substr(at, piece);
        reader.push(cut);
        at += cut.size();
        piece = piece % longest + 1;
        while (auto line = reader.next()) {
            FUZZ_CHECK(line->text.size() <= kFuzzMaxLine, line->text);
            got.push_back(describe(*line));
        }
    }
    if (auto last = reader.finish()) got.push_back(describe(*last));
    FUZZ_CHECK(!reader.finish().has_value(), std::string_view("a second finish gave a line"));
    auto const want = expected(input);
    FUZZ_CHECK(got == want, input);
    return 0;
}
