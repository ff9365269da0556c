#pragma once
// A reader of the targets' own for the four UUID spellings the product takes: 32 hex digits,
// hyphenated 8-4-4-4-12, braced hyphenated and "urn:uuid:" hyphenated, either letter case. Gives
// the 32 digits lower-cased.
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::fuzz {

inline std::optional<std::string> uuid_digits(std::string_view text) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    auto lower = [](std::string_view digits) {
        std::string out;
        for (char c : digits)
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    if (text.size() == 32) {
        for (char c : text)
            if (!hex(c)) return std::nullopt;
        return lower(text);
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    else if (text.size() == 45 && text.starts_with("urn:uuid:"))
        text = text.substr(9);
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !hex(text[i])) return std::nullopt;
        if (!dash) digits += text[i];
    }
    return lower(digits);
}

inline std::string without_hyphens(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '-') out += c;
    return out;
}

}  // namespace tavro::fuzz
