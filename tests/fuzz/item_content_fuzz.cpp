// The vault item reader on arbitrary text: an accepted item writes to a fixed point (written, read
// again and written once more, it gives the same bytes), a copy writes the same, and after a wipe no
// string of the content is left; a refusal is one message, with a position unless a record refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "vault/crypto/item_content.hpp"

namespace {

using tavro::vault::ZString;

std::string_view view(ZString const& text) { return {text.data(), text.size()}; }

// After a wipe every string value of the written content is empty but the item's kind and an API
// credential's scheme, which the wipe keeps.
bool no_string_left(nlohmann::json const& value, bool top) {
    if (value.is_string()) return value.get_ref<std::string const&>().empty();
    if (value.is_array()) {
        for (auto const& element : value)
            if (!no_string_left(element, false)) return false;
    }
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            if (top && (key == "kind" || key == "credential_kind")) continue;
            if (!no_string_left(member, false)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    auto content = tavro::vault::ItemContent::deserialize(text);
    if (!content) {
        FUZZ_CHECK(content.error().kind == tavro::ErrorKind::InvalidInput, content.error().message);
        FUZZ_CHECK(!content.error().message.empty(), text);
        return 0;
    }
    ZString first;
    FUZZ_CHECK(content->serialize(first).has_value(), text);
    auto again = tavro::vault::ItemContent::deserialize(view(first));
    FUZZ_CHECK(again.has_value(), view(first));
    ZString second;
    FUZZ_CHECK(again->serialize(second).has_value(), view(first));
    FUZZ_CHECK(first == second, view(first));

    auto copy = content->clone();
    ZString copied;
    FUZZ_CHECK(copy.serialize(copied).has_value(), view(first));
    FUZZ_CHECK(copied == first, view(copied));

    content->wipe();
    ZString wiped;
    FUZZ_CHECK(content->serialize(wiped).has_value(), view(first));
    FUZZ_CHECK(content->kind_tag() == again->kind_tag(), view(wiped));
    auto const reread = tavro::parse_strict(view(wiped));
    FUZZ_CHECK(reread.has_value(), view(wiped));
    FUZZ_CHECK(no_string_left(reread->root(), true), view(wiped));
    // The copy is untouched by the source's wipe.
    ZString still;
    FUZZ_CHECK(copy.serialize(still).has_value(), view(first));
    FUZZ_CHECK(still == first, view(still));
    copy.wipe();
    again->wipe();
    return 0;
}
