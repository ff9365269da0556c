// The words a covered git line runs with, and a gitlink's ".git" file: an accepted line's words,
// each put back in single quotes, read back as the same words; a word holds no control byte but a
// tab; a relative gitdir stays below its folder and no target holds a line break or NUL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "shell_exec/covered_git.hpp"

namespace {

std::string single_quoted(std::string const& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = tavro::fuzz::bytes(data, size);
    auto const words = tavro::shell_exec::plain_line_words(input, "/home/fuzz");
    if (words) {
        FUZZ_CHECK(words->size() <= input.size(), input);
        std::string again;
        for (auto const& word : *words) {
            for (char c : word) {
                auto const byte = static_cast<unsigned char>(c);
                FUZZ_CHECK(c == '\t' || (byte >= 0x20 && byte != 0x7f), input);
            }
            again += (again.empty() ? "" : " ") + single_quoted(word);
        }
        auto const reread = tavro::shell_exec::plain_line_words(again, std::nullopt);
        FUZZ_CHECK(reread && *reread == *words, again);
    }

    std::filesystem::path const folder = "/w/sub";
    if (auto const target = tavro::shell_exec::gitdir_file_target(input, folder)) {
        auto const text = target->native();
        FUZZ_CHECK(text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos, input);
        FUZZ_CHECK(input.starts_with("gitdir: "), input);
        if (input.size() > 8 && input[8] != '/') FUZZ_CHECK(text.starts_with("/w/sub/"), text);
    }
    return 0;
}
