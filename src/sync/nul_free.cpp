#include "sync/nul_free.hpp"

namespace tavro::sync {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
}

std::string text_without_nul(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        if (c == '\0') {
            out += kReplacement;
        } else {
            out += c;
        }
    }
    return out;
}

std::string json_without_nul(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        char const c = json[i];
        if (c == '\0') {
            out += "\\ufffd";
            continue;
        }
        if (c != '\\' || i + 1 >= json.size()) {
            out += c;
            continue;
        }
        if (json.substr(i, 6) == "\\u0000") {
            out += "\\ufffd";
            i += 5;
            continue;
        }
        out += c;
        out += json[++i];  // the escaped character, a backslash included
    }
    return out;
}

}  // namespace tavro::sync
