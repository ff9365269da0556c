#include "market/polymarket_messages.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavro::polymarket {

namespace {

std::string_view tag_of(PolymarketWsMessage::Kind kind) {
    switch (kind) {
        case PolymarketWsMessage::Kind::Market:
            return "market";
        case PolymarketWsMessage::Kind::User:
            return "user";
        case PolymarketWsMessage::Kind::Subscribed:
            return "subscribed";
        case PolymarketWsMessage::Kind::Unsubscribed:
            return "unsubscribed";
        case PolymarketWsMessage::Kind::Error:
            return "error";
    }
    return "";
}

constexpr std::array<PolymarketWsMessage::Kind, 5> kKinds{
    PolymarketWsMessage::Kind::Market, PolymarketWsMessage::Kind::User, PolymarketWsMessage::Kind::Subscribed,
    PolymarketWsMessage::Kind::Unsubscribed, PolymarketWsMessage::Kind::Error};

struct MemberSpec {
    std::string_view key;
    bool any = false;  // any JSON value; otherwise a string
};

std::vector<MemberSpec> members_of(PolymarketWsMessage::Kind kind) {
    switch (kind) {
        case PolymarketWsMessage::Kind::Market:
            return {{"event"}, {"market"}, {"data", true}};
        case PolymarketWsMessage::Kind::User:
            return {{"event"}, {"data", true}};
        case PolymarketWsMessage::Kind::Subscribed:
        case PolymarketWsMessage::Kind::Unsubscribed:
            return {{"channel"}};
        case PolymarketWsMessage::Kind::Error:
            return {{"message"}};
    }
    return {};
}

Error unreadable(std::string message) { return Error{std::move(message), ErrorKind::InvalidInput, std::nullopt}; }

Result<void> assign_member(PolymarketWsMessage& out, std::string_view key, nlohmann::json const& value, bool any) {
    if (any) {
        out.data = std::make_unique<nlohmann::json>(value);
        return {};
    }
    if (!value.is_string()) return fail(invalid_type_error(value, "a string"));
    std::string* slot = key == "event"     ? &out.event
                        : key == "market"  ? &out.market
                        : key == "channel" ? &out.channel
                                           : &out.message;
    *slot = value.get<std::string>();
    return {};
}

}  // namespace

PolymarketWsMessage::PolymarketWsMessage() = default;
PolymarketWsMessage::PolymarketWsMessage(PolymarketWsMessage&&) noexcept = default;
PolymarketWsMessage& PolymarketWsMessage::operator=(PolymarketWsMessage&&) noexcept = default;
PolymarketWsMessage::~PolymarketWsMessage() = default;

Result<PolymarketWsMessage> read_ws_message(std::string_view text) {
    auto parsed = TRY(parse_strict(text));
    auto const& root = parsed.root();
    auto const kind_named = [](nlohmann::json const& tag) -> std::optional<PolymarketWsMessage::Kind> {
        if (!tag.is_string()) return std::nullopt;
        for (auto kind : kKinds) {
            if (tag.get_ref<std::string const&>() == tag_of(kind)) return kind;
        }
        return std::nullopt;
    };
    PolymarketWsMessage out;
    if (root.is_array()) {
        if (root.empty()) return fail(unreadable("invalid length 0, expected a tagged message"));
        auto kind = kind_named(root[0]);
        if (!kind) return fail(unreadable("unknown or missing message tag"));
        auto const members = members_of(*kind);
        if (root.size() != members.size() + 1) {
            return fail(
                unreadable(fmt::format("invalid length {}, expected {} elements", root.size(), members.size() + 1)));
        }
        out.kind = *kind;
        for (std::size_t i = 0; i < members.size(); ++i)
            TRY(assign_member(out, members[i].key, root[i + 1], members[i].any));
        return out;
    }
    if (!root.is_object()) return fail(invalid_type_error(root, "a tagged message"));
    ReadContext const context(parsed);
    auto const duplicates = context.duplicate_keys_of(root);
    auto const tag = root.find("type");
    if (tag == root.end()) return fail(missing_field_error("type"));
    if (std::find(duplicates.begin(), duplicates.end(), "type") != duplicates.end())
        return fail(duplicate_field_error("type"));
    auto kind = kind_named(*tag);
    if (!kind) {
        if (tag->is_string()) {
            std::array<std::string_view, 5> names{};
            for (std::size_t i = 0; i < kKinds.size(); ++i)
                names[i] = tag_of(kKinds[i]);
            return fail(unknown_variant_error(tag->get_ref<std::string const&>(), names));
        }
        return fail(invalid_type_error(*tag, "variant identifier"));
    }
    out.kind = *kind;
    for (auto const& member : members_of(*kind)) {
        if (std::find(duplicates.begin(), duplicates.end(), member.key) != duplicates.end())
            return fail(duplicate_field_error(member.key));
        auto const found = root.find(member.key);
        if (found == root.end()) return fail(missing_field_error(member.key));
        TRY(assign_member(out, member.key, *found, member.any));
    }
    return out;
}

}  // namespace tavro::polymarket
