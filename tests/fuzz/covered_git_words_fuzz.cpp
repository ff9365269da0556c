// The words a covered git line runs with, a gitlink's ".git" file and the index listing's gitlinks:
// an accepted line's words, each put back in single quotes, read back as the same words; a word
// holds no control byte but a tab; a relative gitdir stays below its folder and no target holds a
// line break or NUL; the gitlinks do not depend on where the stream is cut, and each is the path of
// an entry of mode 160000.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

    // The index listing, whole and cut in two where the first byte says.
    tavro::shell_exec::IndexGitlinks whole;
    auto const fed = whole.feed(input);
    auto const links = fed ? whole.finish() : tavro::Result<std::vector<std::string>>(std::unexpected(fed.error()));
    tavro::shell_exec::IndexGitlinks cut;
    std::size_t const at = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1);
    auto first = cut.feed(input.substr(0, at));
    auto second = first ? cut.feed(input.substr(at)) : first;
    auto const cut_links =
        second ? cut.finish() : tavro::Result<std::vector<std::string>>(std::unexpected(second.error()));
    FUZZ_CHECK(links.has_value() == cut_links.has_value(), input);
    if (links) {
        FUZZ_CHECK(*links == *cut_links, input);
        std::size_t from = 0;
        std::vector<std::string> expected;
        while (from < input.size()) {
            auto const end = input.find('\0', from);
            if (end == std::string_view::npos) break;
            auto const entry = input.substr(from, end - from);
            if (entry.starts_with("160000 ")) expected.emplace_back(entry.substr(entry.find('\t') + 1));
            from = end + 1;
        }
        FUZZ_CHECK(expected == *links, input);
    }
    return 0;
}
