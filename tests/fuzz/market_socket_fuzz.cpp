// The prediction market's socket messages on arbitrary text: a message read carries exactly what
// the text gave each of its members, and the message written again in either form (the tagged
// object and the tag-first array) reads back as itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "market/polymarket_messages.hpp"

namespace {

using Message = tavro::polymarket::PolymarketWsMessage;

// The members stand in the order of the array form, after the tag, and "data" comes last where a
// kind has it, which the check on the data pointer relies on.
struct Shape {
    Message::Kind kind;
    std::string_view tag;
    std::vector<std::string_view> members;
};

std::array<Shape, 5> const kShapes{{
    {Message::Kind::Market, "market", {"event", "market", "data"}},
    {Message::Kind::User, "user", {"event", "data"}},
    {Message::Kind::Subscribed, "subscribed", {"channel"}},
    {Message::Kind::Unsubscribed, "unsubscribed", {"channel"}},
    {Message::Kind::Error, "error", {"message"}},
}};

// A kind without a row in the table stops the run, so a new kind needs its row in kShapes first.
Shape const& shape_of(Message::Kind kind) {
    for (auto const& shape : kShapes)
        if (shape.kind == kind) return shape;
    std::abort();
}

// Returns a copy of the member as JSON. The keys come from kShapes, so the one left for the last
// line is "message"; a new key needs its own branch before it.
nlohmann::json member_of(Message const& message, std::string_view key) {
    if (key == "data") return message.data ? *message.data : nlohmann::json();
    if (key == "event") return message.event;
    if (key == "market") return message.market;
    if (key == "channel") return message.channel;
    return message.message;
}

// Compares the members the kind has and ignores the rest. Going through member_of compares data by
// its value and not by its pointer.
bool same(Message const& a, Message const& b) {
    if (a.kind != b.kind) return false;
    for (auto key : shape_of(a.kind).members)
        if (member_of(a, key) != member_of(b, key)) return false;
    return true;
}

void reads_back(Message const& message, std::string const& text) {
    auto again = tavro::polymarket::read_ws_message(text);
    FUZZ_CHECK(again.has_value(), text);
    FUZZ_CHECK(same(message, *again), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    auto message = tavro::polymarket::read_ws_message(text);
    if (!message) {
        FUZZ_CHECK(!message.error().message.empty(), text);
        return 0;
    }
    auto const& shape = shape_of(message->kind);
    // The pointer is tested and not the value behind it, so data is held exactly when the kind has
    // such a member.
    FUZZ_CHECK((shape.members.back() == "data") == (message->data != nullptr), text);

    // What the text gave each member is what the message holds.
    auto parsed = tavro::parse_strict(text);
    FUZZ_CHECK(parsed.has_value(), text);
    auto const& root = parsed->root();
    for (std::size_t i = 0; i < shape.members.size(); ++i) {
        // The tag takes index 0 of the array, so member i is at i + 1: in a "market" array, "data"
        // is member 2 and element 3. The const lookup adds nothing, so it counts on an accepted
        // text having given the member.
        auto const& given = root.is_array() ? root[i + 1] : root[std::string(shape.members[i])];
        FUZZ_CHECK(given == member_of(*message, shape.members[i]), text);
    }

    // Both forms are built whichever one the input used. An error message becomes an object with
    // "type" and "message", and an array of "error" followed by the text.
    nlohmann::json object{{"type", shape.tag}};
    nlohmann::json array = nlohmann::json::array({shape.tag});
    for (auto key : shape.members) {
        object[std::string(key)] = member_of(*message, key);
        array.push_back(member_of(*message, key));
    }
    reads_back(*message, object.dump());
    reads_back(*message, array.dump());
    return 0;
}
