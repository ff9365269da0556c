// The strict JSON reader on arbitrary text: an accepted document writes out and reads back as the
// same value, one that nlohmann's permissive parser agrees with; a refused one names its position.
// The typed read goes through a record with every kind of member.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "fuzz_check.hpp"

namespace {

// An explicit specialization has to stand outside the unnamed namespace, so that namespace closes
// after these types and opens again below the tavro templates.
enum class Colour { Red, Green };

struct Inner {
    std::string id;
    std::optional<bool> on;
    bool operator==(Inner const&) const = default;
};

// The initializers of colour and level equal the fallbacks the reader passes, so a text that
// leaves them out reads as a record that to_value then writes with them spelled out.
struct Probe {
    std::string name;
    std::optional<std::int64_t> count;
    std::vector<bool> flags;
    std::map<std::string, double> weights;
    Colour colour = Colour::Red;
    std::optional<Inner> inner;
    std::uint8_t level = 0;
    // The weights compare as doubles with no tolerance, so the writer has to print enough digits
    // for a number to read back equal.
    bool operator==(Probe const&) const = default;
};

}  // namespace

// This has to be declared before the first use of json_tag or of a Colour read, since a
// specialization may not follow its own implicit instantiation.
template <>
struct tavro::JsonEnum<Colour> {
    static constexpr std::array<std::pair<Colour, std::string_view>, 2> kTags{
        {{Colour::Red, "red"}, {Colour::Green, "green"}}};
};

template <>
struct tavro::JsonRead<Inner> {
    static Result<Inner> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct Inner");
        Inner inner{.id = object.required<std::string>("id"), .on = object.optional<bool>("on")};
        return object.finish(std::move(inner));
    }
};

template <>
struct tavro::JsonRead<Probe> {
    static Result<Probe> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct Probe");
        // Braced initializers run left to right, so the members are asked for in the order they
        // are declared. An absent count or inner stays empty, while flags, weights, colour and
        // level take the fallback given here.
        Probe probe{.name = object.required<std::string>("name"),
                    .count = object.optional<std::int64_t>("count"),
                    .flags = object.optional_or<std::vector<bool>>("flags", {}),
                    .weights = object.optional_or<std::map<std::string, double>>("weights", {}),
                    .colour = object.optional_or<Colour>("colour", Colour::Red),
                    .inner = object.optional<Inner>("inner"),
                    .level = object.optional_or<std::uint8_t>("level", 0)};
        return object.finish(std::move(probe));
    }
};

namespace {

// Writes a Probe as the JSON its reader takes. The empty optionals are left out instead of written
// as null, so the round trip also covers absent members.
nlohmann::json to_value(Probe const& probe) {
    nlohmann::json out{{"name", probe.name},
                       {"flags", probe.flags},
                       {"weights", probe.weights},
                       {"colour", tavro::json_tag(probe.colour)},
                       {"level", probe.level}};
    if (probe.count) out["count"] = *probe.count;
    if (probe.inner) {
        // The doubled braces make an object with one key; a single pair would make an array of two
        // strings.
        out["inner"] = {{"id", probe.inner->id}};
        if (probe.inner->on) out["inner"]["on"] = *probe.inner->on;
    }
    return out;
}

bool ends_with_position(std::string const& message) {
    auto const at = message.rfind(" at line ");
    if (at == std::string::npos) return false;
    auto const column = message.find(" column ", at);
    if (column == std::string::npos) return false;
    auto const digits = [&](std::size_t from, std::size_t to) {
        // An empty range is refused, so a mark with no number after it does not count as a
        // position.
        if (from >= to) return false;
        for (auto i = from; i < to; ++i)
            if (message[i] < '0' || message[i] > '9') return false;
        return true;
    };
    return digits(at + 9, column) && digits(column + 8, message.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);

    auto parsed = tavro::parse_strict(text);
    if (parsed) {
        auto const& root = parsed->root();
        auto const written = tavro::write_json(root);
        auto again = tavro::parse_strict(written);
        FUZZ_CHECK(again.has_value(), written);
        FUZZ_CHECK(again->root() == root, written);
        // The input may repeat a key, but the parsed value holds each key once, so the written
        // text must have no duplicates.
        FUZZ_CHECK(again->duplicate_keys().empty(), written);
        FUZZ_CHECK(tavro::write_json(again->root()) == written, written);
        // Strict is a subset of permissive: what it accepts, nlohmann reads as the same value.
        auto permissive = nlohmann::json::parse(text, nullptr, false);
        FUZZ_CHECK(!permissive.is_discarded(), text);
        // For a key given twice this also demands that both parsers keep the same one of its
        // values.
        FUZZ_CHECK(permissive == root, text);
    } else {
        FUZZ_CHECK(parsed.error().kind == tavro::ErrorKind::InvalidInput, parsed.error().message);
        FUZZ_CHECK(ends_with_position(parsed.error().message), parsed.error().message);
    }

    auto probe = tavro::read_text<Probe>(text);
    if (probe) {
        // The typed read may not accept what the strict reader refuses; parsed is dereferenced
        // below on the strength of this.
        FUZZ_CHECK(parsed.has_value(), text);
        // A record never takes a member given twice (the free map of weights may).
        auto const& root = parsed->root();
        // Duplicates name their object by address, so these pointers must go into the parsed
        // document itself and not into a copy. A value that is not an object gives null.
        auto const* record = root.get_ptr<nlohmann::json::object_t const*>();
        auto const inner = root.find("inner");
        auto const* inner_record = inner != root.end() ? inner->get_ptr<nlohmann::json::object_t const*>() : nullptr;
        // These lists must match the names the two JsonRead specializations ask for; a member
        // missing here would go unchecked. A repeated key outside them, such as "zz", passes.
        constexpr std::array<std::string_view, 7> kProbeKeys{"name",   "count", "flags", "weights",
                                                             "colour", "inner", "level"};
        constexpr std::array<std::string_view, 2> kInnerKeys{"id", "on"};
        auto const read_by = [](auto const& keys, std::string const& key) {
            return std::find(keys.begin(), keys.end(), key) != keys.end();
        };
        for (auto const& duplicate : parsed->duplicate_keys()) {
            FUZZ_CHECK(!(duplicate.object == record && read_by(kProbeKeys, duplicate.key)), duplicate.key);
            FUZZ_CHECK(!(inner_record && duplicate.object == inner_record && read_by(kInnerKeys, duplicate.key)),
                       duplicate.key);
        }
        auto const written = tavro::write_json(to_value(*probe));
        auto again = tavro::read_text<Probe>(written);
        FUZZ_CHECK(again.has_value(), written);
        FUZZ_CHECK(*again == *probe, written);
    } else {
        FUZZ_CHECK(probe.error().kind == tavro::ErrorKind::InvalidInput, probe.error().message);
        FUZZ_CHECK(ends_with_position(probe.error().message), probe.error().message);
    }
    return 0;
}
