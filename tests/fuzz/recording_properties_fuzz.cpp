// Other programs' window properties and the stored capture statistics: the property readers give
// bounded, valid UTF-8 without NUL whatever the bytes, keep a clean value as it is, and read Latin-1
// one character a byte; the statistics are taken exactly as the strict reader takes them and write
// back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "recording/capture_stats.hpp"
#include "recording/x11_properties.hpp"

namespace {

using namespace tavro;
using namespace tavro::recording;

bool clean(std::string const& text) {
    return unicode::is_valid_utf8(text) && text.find('\0') == std::string::npos && text.size() <= kMaxPropertyText;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = fuzz::bytes(data, size);

    auto const klass = window_class_name(input);
    if (klass) FUZZ_CHECK(clean(*klass) && !klass->empty(), input);
    // "instance\0class\0" with a plain class gives the class itself.
    auto const nul = input.find('\0');
    if (nul != std::string_view::npos && input.size() <= kMaxPropertyText) {
        auto const rest = input.substr(nul + 1);
        auto const second = rest.substr(0, rest.find('\0'));
        if (!second.empty() && unicode::is_valid_utf8(second)) FUZZ_CHECK(klass && *klass == second, input);
    }

    auto const utf8 = window_title_text(input, true);
    FUZZ_CHECK(clean(utf8), input);
    auto const head = input.substr(0, input.find('\0'));
    if (head.size() <= kMaxPropertyText && unicode::is_valid_utf8(head)) FUZZ_CHECK(utf8 == head, input);
    auto const latin1 = window_title_text(input, false);
    FUZZ_CHECK(clean(latin1), input);
    if (head.size() * 2 <= kMaxPropertyText) {
        std::size_t characters = 0;
        for (unsigned char c : latin1)
            characters += (c & 0xc0) != 0x80 ? 1 : 0;
        FUZZ_CHECK(characters == head.size(), input);
    }

    if (auto comm = process_comm_name(input)) FUZZ_CHECK(clean(*comm) && comm->find('\n') == std::string::npos, input);
    std::span<std::uint8_t const> const raw(data, size);
    (void)wm_state_is_iconic(raw);
    if (size >= 4) {
        std::uint32_t first = 0;
        std::memcpy(&first, data, 4);
        FUZZ_CHECK(atom_list_contains(raw, first), input);
    }

    auto const stats = read_text<RecordingCaptureStats>(input);
    if (!stats) {
        FUZZ_CHECK(stats.error().message.find(" at line ") != std::string::npos, stats.error().message);
        return 0;
    }
    auto const written = write_json(to_ordered_json(*stats));
    auto const again = read_text<RecordingCaptureStats>(written);
    FUZZ_CHECK(again && *again == *stats, written);
    FUZZ_CHECK(write_json(to_ordered_json(*again)) == written, written);
    return 0;
}
