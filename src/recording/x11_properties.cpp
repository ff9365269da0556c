#include "recording/x11_properties.hpp"

#include <cstring>

#include "core/unicode.hpp"

namespace tavro::recording {
namespace {

std::uint32_t card32_at(std::span<std::uint8_t const> bytes, std::size_t index) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + index * 4, 4);  // the server sends the client's byte order
    return value;
}

std::string bounded_utf8(std::string_view bytes) {
    auto const nul = bytes.find('\0');
    if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    std::string text = unicode::to_valid_utf8(bytes.substr(0, kMaxPropertyText));
    if (text.size() > kMaxPropertyText) text.resize(unicode::utf8_prefix_length(text, kMaxPropertyText));
    return text;
}

}  // namespace

std::optional<std::string> window_class_name(std::string_view bytes) {
    bytes = bytes.substr(0, kMaxPropertyText);
    auto const first_end = bytes.find('\0');
    std::string_view const instance = bytes.substr(0, first_end);
    std::string_view klass;
    if (first_end != std::string_view::npos) {
        klass = bytes.substr(first_end + 1);
        klass = klass.substr(0, klass.find('\0'));
    }
    if (!klass.empty()) return bounded_utf8(klass);
    if (!instance.empty()) return bounded_utf8(instance);
    return std::nullopt;
}

std::string window_title_text(std::string_view bytes, bool utf8) {
    if (utf8) return bounded_utf8(bytes);
    auto const nul = bytes.find('\0');
    if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    std::string text;
    for (unsigned char c : bytes.substr(0, kMaxPropertyText)) {
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else {
            text.push_back(static_cast<char>(0xc0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    if (text.size() > kMaxPropertyText) text.resize(unicode::utf8_prefix_length(text, kMaxPropertyText));
    return text;
}

std::optional<std::string> process_comm_name(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\n'));
    if (bytes.empty()) return std::nullopt;
    return bounded_utf8(bytes);
}

bool wm_state_is_iconic(std::span<std::uint8_t const> bytes) { return bytes.size() >= 4 && card32_at(bytes, 0) == 3; }

bool atom_list_contains(std::span<std::uint8_t const> bytes, std::uint32_t atom) {
    for (std::size_t i = 0; i + 1 <= bytes.size() / 4; ++i) {
        if (card32_at(bytes, i) == atom) return true;
    }
    return false;
}

}  // namespace tavro::recording
