// A memory note read for its front matter and body. For UTF-8 text: the body is trimmed and is a
// piece of the text (CR LF pairs made LF, in one pass: CR CR LF leaves a CR LF); a note that does not
// begin with "---" (after line feeds) is all body; every value is a piece of one line, not empty; the
// same note with CR LF line ends reads the same; and a note made from what was read (front matter
// written back in the reader's own form) reads back to it, its body's CR LF pairs made LF.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "memory/memory_note.hpp"

namespace {

using tavro::memory::MemoryFrontmatter;
using tavro::memory::parse_memory_file;
using tavro::memory::ParsedMemoryFile;

std::string lf_only(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') continue;
        out.push_back(text[at]);
    }
    return out;
}

void check_value(std::optional<std::string> const& value, std::string const& text) {
    if (!value) return;
    FUZZ_CHECK(!value->empty(), text);
    FUZZ_CHECK(value->find('\n') == std::string::npos, text);
    FUZZ_CHECK(text.find(*value) != std::string::npos, text);
}

// A value the writer below can carry: one line, no quotes at its ends, no blanks around it.
bool writable(std::optional<std::string> const& value) {
    if (!value) return true;
    auto const& text = *value;
    if (text.find_first_of("\r\n") != std::string::npos) return false;
    if (tavro::unicode::trim(text) != text) return false;
    return !(text.front() == '"' || text.front() == '\'' || text.back() == '"' || text.back() == '\'');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = tavro::fuzz::bytes(data, size);
    ParsedMemoryFile const parsed = parse_memory_file(input);
    if (!tavro::unicode::is_valid_utf8(input)) return 0;
    std::string const text = lf_only(input);

    FUZZ_CHECK(tavro::unicode::trim(parsed.body) == parsed.body, text);
    FUZZ_CHECK(text.find(parsed.body) != std::string::npos, text);
    check_value(parsed.frontmatter.name, text);
    check_value(parsed.frontmatter.description, text);
    check_value(parsed.frontmatter.memory_type, text);
    std::string_view rest = text;
    while (rest.starts_with('\n'))
        rest.remove_prefix(1);
    if (!rest.starts_with("---")) {
        FUZZ_CHECK(parsed.frontmatter == MemoryFrontmatter{}, text);
        FUZZ_CHECK(parsed.body == tavro::unicode::trim(text), text);
    }

    if (input.find('\r') == std::string_view::npos) {
        std::string crlf;
        for (char c : input) {
            if (c == '\n') crlf.push_back('\r');
            crlf.push_back(c);
        }
        FUZZ_CHECK(parse_memory_file(crlf) == parsed, text);
    }

    auto const& front = parsed.frontmatter;
    if (writable(front.name) && writable(front.description) && writable(front.memory_type)) {
        std::string note = "---\n# written back\n";
        if (front.name) note += "name: " + *front.name + "\n";
        if (front.description) note += "Description :  " + *front.description + "\n";
        if (front.memory_type) note += "type: \"" + *front.memory_type + "\"\n";
        note += "---\n" + parsed.body + "\n";
        auto const again = parse_memory_file(note);
        FUZZ_CHECK(again.frontmatter == front, note);
        FUZZ_CHECK(again.body == lf_only(parsed.body), note);
    }
    return 0;
}
