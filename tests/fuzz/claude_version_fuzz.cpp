// What "claude --version" printed, read for the version. A version is taken exactly when the output
// is valid UTF-8 and not blank; it is the output's first word: a piece of the output after nothing
// but white space, with no white space of its own, ended by white space or the end. Read again, the
// version gives itself, and whatever follows it changes nothing.
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "terminals/claude_version.hpp"

namespace {

// The code points of valid UTF-8 text, each with its length.
template <class Each>
void each_code_point(std::string_view text, Each each) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto const lead = static_cast<unsigned char>(text[at]);
        std::size_t const length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        UChar32 c = lead < 0x80 ? lead : lead < 0xE0 ? lead & 0x1F : lead < 0xF0 ? lead & 0x0F : lead & 0x07;
        for (std::size_t i = 1; i < length; ++i)
            c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        each(c, at, length);
        at += length;
    }
}

bool all_space(std::string_view text) {
    bool space = true;
    each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) { space = space && u_isUWhiteSpace(c); });
    return space;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const output = tavro::fuzz::bytes(data, size);
    auto const version = tavro::terminals::claude_version_from_output(output);
    bool const valid = tavro::unicode::is_valid_utf8(output);
    FUZZ_CHECK(version.has_value() == (valid && !all_space(output)), output);
    if (!version) return 0;

    auto const& word = *version;
    auto const at = output.find(word);
    FUZZ_CHECK(!word.empty() && at != std::string_view::npos, output);
    // The first occurrence after the leading white space is the word itself.
    std::size_t start = 0;
    each_code_point(output, [&](UChar32 c, std::size_t offset, std::size_t length) {
        if (start == offset && u_isUWhiteSpace(c)) start = offset + length;
    });
    FUZZ_CHECK(output.substr(start, word.size()) == word, output);
    FUZZ_CHECK(!all_space(word), word);
    each_code_point(word, [&](UChar32 c, std::size_t, std::size_t) { FUZZ_CHECK(!u_isUWhiteSpace(c), word); });
    auto const after = output.substr(start + word.size());
    if (!after.empty()) {
        bool ends_in_space = false;
        each_code_point(after.substr(0, std::min<std::size_t>(4, after.size())),
                        [&](UChar32 c, std::size_t offset, std::size_t) {
                            if (offset == 0) ends_in_space = u_isUWhiteSpace(c);
                        });
        FUZZ_CHECK(ends_in_space, output);
    }
    FUZZ_CHECK(tavro::terminals::claude_version_from_output(word) == word, word);
    FUZZ_CHECK(tavro::terminals::claude_version_from_output(word + "\n(Claude Code) more") == word, word);
    return 0;
}
