// The prediction market's string records on arbitrary JSON: a record read has every required member,
// each a string equal to what the text gave it; a refusal is one of the reader's forms and names only
// a member, a kind or a count, never a value the text holds (these records carry secrets).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "market/record_reader.hpp"

namespace {

constexpr std::array<tavro::polymarket::StringMember, 3> kMembers{
    {{"apiKey", true}, {"secret", true}, {"note", false}}};

bool is_member(std::string_view text) {
    for (auto const& member : kMembers)
        if (member.key == text) return true;
    return false;
}

bool is_kind(std::string_view text) {
    for (std::string_view const kind : {"null", "boolean", "integer", "floating point", "string", "sequence", "map"})
        if (kind == text) return true;
    return false;
}

bool is_number(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The message is exactly one of the reader's forms, its slots a member, a kind or a count: nothing
// of the text's values can be in it.
bool exact_refusal(std::string_view message) {
    auto between = [&](std::string_view head, std::string_view tail, std::string_view& slot) {
        if (!message.starts_with(head) || !message.ends_with(tail) || message.size() < head.size() + tail.size())
            return false;
        slot = message.substr(head.size(), message.size() - head.size() - tail.size());
        return true;
    };
    std::string_view slot;
    if (between("invalid type: ", ", expected struct Record", slot)) return is_kind(slot);
    if (between("duplicate field `", "`", slot)) return is_member(slot);
    if (between("missing field `", "`", slot)) return is_member(slot);
    if (between("invalid type for `", ", expected a string", slot)) {
        auto const close = slot.find("`: ");
        return close != std::string_view::npos && is_member(slot.substr(0, close)) && is_kind(slot.substr(close + 3));
    }
    if (between("invalid length ", " elements", slot)) {
        auto const comma = slot.find(", expected struct Record with ");
        return comma != std::string_view::npos && is_number(slot.substr(0, comma)) &&
               slot.substr(comma + 30) == "2 to 3";
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    auto parsed = tavro::parse_strict(text);
    if (!parsed) return 0;
    tavro::ReadContext context(*parsed);
    auto const& root = parsed->root();
    auto const record = tavro::polymarket::read_string_record(root, context, "struct Record", kMembers);
    if (!record) {
        FUZZ_CHECK(exact_refusal(record.error().message), record.error().message);
        return 0;
    }
    FUZZ_CHECK(record->size() == kMembers.size(), text);
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
        auto const& got = (*record)[i];
        if (kMembers[i].required) FUZZ_CHECK(got.has_value(), text);
        if (!got) continue;
        nlohmann::json const& given = root.is_array() ? root[i] : root[std::string(kMembers[i].key)];
        FUZZ_CHECK(given.is_string() && given.get<std::string>() == *got, text);
    }
    return 0;
}
