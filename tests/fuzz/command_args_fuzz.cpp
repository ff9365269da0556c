// The page's call path with arbitrary payload text: a small fixed table (a direct command with
// plain arguments, an asynchronous one with a record and a list, one taking any JSON value, one
// placeholder) driven through the real dispatcher and its headless caller. Every answer is JSON; a
// refusal is the argument error of one of the command's keys; what is accepted is exactly what the
// strict reader reads from the payload, and a member repeated at any depth of an argument is refused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_registration.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "fuzz_check.hpp"

namespace {

struct FuzzRecord {
    std::string id;
    std::optional<double> weight;
    std::vector<std::string> tags;
};

}  // namespace

template <>
struct tavro::JsonRead<FuzzRecord> {
    static Result<FuzzRecord> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct FuzzRecord");
        FuzzRecord record{.id = object.required<std::string>("id"),
                          .weight = object.optional<double>("weight"),
                          .tags = object.required<std::vector<std::string>>("tags")};
        return object.finish(std::move(record));
    }
};

namespace {

using nlohmann::json;

json fuzz_plain(std::string name, std::optional<std::int64_t> count, bool flag) {
    return json{{"name", name}, {"count", count ? json(*count) : json(nullptr)}, {"flag", flag}};
}

boost::asio::awaitable<tavro::Result<json>> fuzz_record(FuzzRecord record, std::vector<std::uint16_t> ports) {
    co_return json{{"id", record.id}, {"tags", record.tags}, {"ports", ports}};
}

json fuzz_any(json value) { return value; }

void register_fuzz_rows(tavro::CommandRegistrar& reg) {
    reg.direct("fuzz_plain", &fuzz_plain, "name count flag");
    reg.async("fuzz_record", &fuzz_record, "record ports");
    reg.direct("fuzz_any", &fuzz_any, "value");
    reg.direct<std::uint16_t>("fuzz_placeholder", tavro::not_available_yet, "port");
}

struct Harness {
    tavro::StateRegistry states;
    std::unique_ptr<tavro::Runtime> runtime = [] {
        auto started = tavro::Runtime::start();
        if (!started) std::abort();
        return std::move(*started);
    }();
    tavro::AppHandle app{tavro::AppHandle::Services{.states = &states, .runtime = runtime.get()}};
    tavro::CommandTable table = [] {
        tavro::CommandTable rows;
        tavro::CommandRegistrar registrar(rows, "fuzz");
        register_fuzz_rows(registrar);
        return rows;
    }();
    tavro::CommandDispatcher dispatcher{table, app};
    tavro::HeadlessCaller caller{dispatcher};
};

Harness& harness() {
    static auto* instance = new Harness();  // kept for the process: the caller's threads outlive any input
    return *instance;
}

struct Row {
    char const* name;
    std::vector<char const*> keys;
};
Row const kRows[] = {{"fuzz_plain", {"name", "count", "flag"}},
                     {"fuzz_record", {"record", "ports"}},
                     {"fuzz_any", {"value"}},
                     {"fuzz_placeholder", {"port"}}};

// The identities of every object in `value`, as the document notes its repeated keys.
void objects_within(json const& value, std::set<void const*>& out) {
    if (value.is_object()) out.insert(value.get_ptr<json::object_t const*>());
    if (value.is_structured()) {
        for (auto const& item : value)
            objects_within(item, out);
    }
}

bool is_argument_error(std::string const& text, Row const& row) {
    for (auto const* key : row.keys) {
        if (text.starts_with(std::string("invalid args `") + key + "` for command `" + row.name + "`: ")) return true;
    }
    return false;
}

// The accepted value again, beside an object that repeats a member, nested in objects and arrays
// as deep as the input says: refused, naming the repeated member.
void check_nested_repeat(json const& accepted, std::uint8_t shape) {
    std::string const value = accepted.dump();
    std::string nested = R"({"r":)" + value + R"(,"r":)" + value + "}";
    for (int depth = 0; depth < (shape >> 2) % 4; ++depth)
        nested = (shape >> (4 + depth)) & 1 ? "[" + value + "," + nested + "]"
                                            : R"({"v":)" + value + R"(,"o":)" + nested + "}";
    std::string const text = R"({"value":{"first":)" + value + R"(,"then":)" + nested + "}}";
    auto const answer = harness().caller.call("fuzz_any", tavro::CommandPayload::from_text(text));
    FUZZ_CHECK(!answer.resolved(), text);
    auto const message = json::parse(answer.json).get<std::string>();
    FUZZ_CHECK(message.starts_with("invalid args `value` for command `fuzz_any`: ") &&
                   message.find("duplicate field `r`") != std::string::npos,
               message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    auto const& row = kRows[data[0] % std::size(kRows)];
    std::string const text(tavro::fuzz::bytes(data + 1, size - 1));
    auto const answer = harness().caller.call(row.name, tavro::CommandPayload::from_text(text));

    json value;
    try {
        value = json::parse(answer.json);
    } catch (json::exception const&) {
        FUZZ_CHECK(false, answer.json);
    }
    auto const parsed = tavro::parse_strict(text);
    if (!answer.resolved()) {
        FUZZ_CHECK(value.is_string(), answer.json);
        auto const message = value.get<std::string>();
        bool const placeholder = message == "command `fuzz_placeholder` is not available yet";
        FUZZ_CHECK(is_argument_error(message, row) || (placeholder && row.name == std::string("fuzz_placeholder")),
                   message);
        return 0;
    }
    // Accepted: the payload was a strict JSON document, and the answer holds what it says.
    FUZZ_CHECK(parsed.has_value(), text);
    auto const& payload = parsed->root();
    FUZZ_CHECK(row.name != std::string("fuzz_placeholder"), text);
    // A member given twice inside an argument is refused (keys that name no argument may hold anything).
    std::set<void const*> inside;
    for (auto const* key : row.keys) {
        if (payload.is_object() && payload.contains(key)) objects_within(payload.at(key), inside);
    }
    for (auto const& duplicate : parsed->duplicate_keys())
        FUZZ_CHECK(!inside.contains(duplicate.object), text);
    if (row.name == std::string("fuzz_plain")) {
        FUZZ_CHECK(value.at("name") == payload.at("name") && value.at("flag") == payload.at("flag"), text);
    } else if (row.name == std::string("fuzz_any")) {
        FUZZ_CHECK(value == payload.at("value"), text);
        check_nested_repeat(payload.at("value"), data[0]);
    } else {
        FUZZ_CHECK(value.at("id") == payload.at("record").at("id") && value.at("ports") == payload.at("ports"), text);
    }
    return 0;
}
