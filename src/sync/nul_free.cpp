#include "sync/nul_free.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tavro::sync {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kReplacementEscape = "\\ufffd";

// One member name as the text spells it: `close` is the index of its closing quote.
struct NulFreeKey {
    std::size_t object = 0;
    std::size_t close = 0;
    std::string name;  // decoded
    bool has_nul = false;
};

void nul_free_append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

std::optional<std::uint32_t> nul_free_hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char const c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

// The string whose opening quote is at `open`: the index of its closing quote, with its decoded text
// in `key` when one is given. Nothing when the string is cut or holds an escape JSON has not.
std::optional<std::size_t> nul_free_scan_string(std::string_view text, std::size_t open, NulFreeKey* key) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '"') return i;
        if (c != '\\') {
            if (key != nullptr) {
                key->name += c;
                key->has_nul = key->has_nul || c == '\0';
            }
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        char decoded = 0;
        switch (text[i]) {
            case '"':
            case '\\':
            case '/':
                decoded = text[i];
                break;
            case 'b':
                decoded = '\b';
                break;
            case 'f':
                decoded = '\f';
                break;
            case 'n':
                decoded = '\n';
                break;
            case 'r':
                decoded = '\r';
                break;
            case 't':
                decoded = '\t';
                break;
            case 'u': {
                auto unit = nul_free_hex4(text, i + 1);
                if (!unit) return std::nullopt;
                i += 4;
                std::uint32_t code_point = *unit;
                // A pair makes one character; a lone half is kept apart from every real one.
                if (code_point >= 0xD800 && code_point <= 0xDBFF && text.substr(i + 1, 2) == "\\u") {
                    auto const low = nul_free_hex4(text, i + 3);
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
                        i += 6;
                    }
                }
                if (key != nullptr) {
                    nul_free_append_utf8(key->name, code_point);
                    key->has_nul = key->has_nul || code_point == 0;
                }
                continue;
            }
            default:
                return std::nullopt;
        }
        if (key != nullptr) key->name += decoded;
    }
    return std::nullopt;
}

// Every member name of every object in the text, objects numbered as they open. Nothing when the
// brackets do not match or a string is cut, since then which strings are names cannot be told.
std::optional<std::vector<NulFreeKey>> nul_free_object_keys(std::string_view text, std::size_t& objects) {
    struct Frame {
        bool object = false;
        bool name_next = false;
        std::size_t id = 0;
    };
    std::vector<Frame> open;
    std::vector<NulFreeKey> keys;
    objects = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '"') {
            bool const is_name = !open.empty() && open.back().object && open.back().name_next;
            NulFreeKey key;
            if (is_name) key.object = open.back().id;
            auto const close = nul_free_scan_string(text, i, is_name ? &key : nullptr);
            if (!close) return std::nullopt;
            if (is_name) {
                key.close = *close;
                keys.push_back(std::move(key));
                open.back().name_next = false;
            }
            i = *close;
        } else if (c == '{') {
            open.push_back(Frame{.object = true, .name_next = true, .id = objects++});
        } else if (c == '[') {
            open.push_back({});
        } else if (c == '}' || c == ']') {
            if (open.empty() || open.back().object != (c == '}')) return std::nullopt;
            open.pop_back();
        } else if (c == ',' && !open.empty() && open.back().object) {
            open.back().name_next = true;
        }
    }
    if (!open.empty()) return std::nullopt;
    return keys;
}

// For each name that needs more than the plain replacement, the index of its closing quote and how
// many U+FFFD go before it. A name whose plain replacement is another name of its object, or one an
// earlier name took, takes one U+FFFD more until it is free: two members never become one. Names are
// taken in byte order of what they were, so the text's member order does not change the outcome.
std::map<std::size_t, std::size_t> nul_free_extra_marks(std::vector<NulFreeKey> const& keys, std::size_t objects) {
    std::vector<std::set<std::string>> kept(objects);
    std::vector<std::set<std::string>> with_nul(objects);
    for (auto const& key : keys)
        (key.has_nul ? with_nul : kept)[key.object].insert(key.name);

    std::vector<std::map<std::string, std::size_t>> extra(objects);
    for (std::size_t object = 0; object < objects; ++object) {
        for (auto const& name : with_nul[object]) {
            std::string candidate = text_without_nul(name);
            std::size_t more = 0;
            while (kept[object].contains(candidate)) {
                candidate += kReplacement;
                ++more;
            }
            kept[object].insert(std::move(candidate));
            if (more > 0) extra[object][name] = more;
        }
    }

    std::map<std::size_t, std::size_t> marks;
    for (auto const& key : keys) {
        if (!key.has_nul) continue;
        auto const found = extra[key.object].find(key.name);
        if (found != extra[key.object].end()) marks[key.close] = found->second;
    }
    return marks;
}

// The plain rule, with `marks` U+FFFD escapes put before the quotes they name.
std::string nul_free_rewrite(std::string_view json, std::map<std::size_t, std::size_t> const& marks, bool& replaced) {
    std::string out;
    out.reserve(json.size());
    auto mark = marks.begin();
    for (std::size_t i = 0; i < json.size(); ++i) {
        char const c = json[i];
        if (c == '\0') {
            out += kReplacementEscape;
            replaced = true;
            continue;
        }
        if (c != '\\' || i + 1 >= json.size()) {
            if (mark != marks.end() && mark->first == i) {
                for (std::size_t n = 0; n < mark->second; ++n)
                    out += kReplacementEscape;
                ++mark;
            }
            out += c;
            continue;
        }
        if (json.substr(i, 6) == "\\u0000") {
            out += kReplacementEscape;
            replaced = true;
            i += 5;
            continue;
        }
        out += c;
        out += json[++i];  // the escaped character, a backslash included
    }
    return out;
}

}  // namespace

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
    bool replaced = false;
    std::string out = nul_free_rewrite(json, {}, replaced);
    if (!replaced) return out;
    std::size_t objects = 0;
    auto const keys = nul_free_object_keys(json, objects);
    if (!keys) return out;
    auto const marks = nul_free_extra_marks(*keys, objects);
    if (marks.empty()) return out;
    return nul_free_rewrite(json, marks, replaced);
}

}  // namespace tavro::sync
