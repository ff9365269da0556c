// History sync's U+0000 replacement. Of any text: no NUL byte is left, every other byte stays, and a
// text without NUL comes back as it was. Of a JSON text the strict reader takes: the result is still
// taken, holds no U+0000 in any string or key, keeps every object's member count, and reads as the
// input with each U+0000 in a string or key as U+FFFD and nothing else changed, but for a name that
// would then equal another of its object: it takes one U+FFFD more until it is free (names without
// U+0000 first, then the others in byte order).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "sync/nul_free.hpp"

namespace {

using nlohmann::json;

std::string replaced(std::string const& text) {
    std::string out;
    for (char const c : text) {
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out += c;
    }
    return out;
}

// The value with every U+0000 in its strings and keys as U+FFFD.
json expected_of(json const& value) {
    if (value.is_string()) return replaced(value.get<std::string>());
    if (value.is_array()) {
        json out = json::array();
        for (auto const& item : value)
            out.push_back(expected_of(item));
        return out;
    }
    if (value.is_object()) {
        std::set<std::string> taken;
        for (auto const& [key, item] : value.items()) {
            if (key.find('\0') == std::string::npos) taken.insert(key);
        }
        json out = json::object();
        // The object's own order is byte order of the names, the order the names are settled in.
        for (auto const& [key, item] : value.items()) {
            std::string name = key;
            if (key.find('\0') != std::string::npos) {
                name = replaced(key);
                while (taken.contains(name))
                    name += "\xEF\xBF\xBD";
                taken.insert(name);
            }
            out[name] = expected_of(item);
        }
        return out;
    }
    return value;
}

std::size_t members_of(json const& value) {
    std::size_t count = value.is_object() ? value.size() : 0;
    if (value.is_structured()) {
        for (auto const& item : value)
            count += members_of(item);
    }
    return count;
}

bool holds_nul(json const& value) {
    if (value.is_string()) return value.get<std::string>().find('\0') != std::string::npos;
    if (value.is_array()) {
        for (auto const& item : value)
            if (holds_nul(item)) return true;
    }
    if (value.is_object()) {
        for (auto const& [key, item] : value.items())
            if (key.find('\0') != std::string::npos || holds_nul(item)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string const input(reinterpret_cast<char const*>(data), size);

    auto const text = tavro::sync::text_without_nul(input);
    FUZZ_CHECK(text.find('\0') == std::string::npos, "a NUL byte is left in the text");
    FUZZ_CHECK(text == replaced(input), "a byte other than NUL changed");
    if (input.find('\0') == std::string::npos) FUZZ_CHECK(text == input, "a text without NUL changed");

    auto const read = tavro::parse_strict(input);
    if (!read) return 0;
    auto const cleaned = tavro::sync::json_without_nul(input);
    auto const again = tavro::parse_strict(cleaned);
    FUZZ_CHECK(again.has_value(), "the cleaned JSON is no longer taken");
    json const before = json::parse(read->root().dump(-1, ' ', false, json::error_handler_t::replace));
    json const after = json::parse(again->root().dump(-1, ' ', false, json::error_handler_t::replace));
    FUZZ_CHECK(!holds_nul(after), "a U+0000 is left in a string or key");
    FUZZ_CHECK(members_of(after) == members_of(before), "a member was lost");
    FUZZ_CHECK(after == expected_of(before), "the JSON changed beyond its U+0000s");
    return 0;
}
