// The vendor's reply to a connection-string request: taken exactly when the strict reader takes the
// text as a record whose "data" is a record holding a text "connection_string" (each an object naming
// its member once, counted by a SAX reader of the target's own, or a one-element array), with that text; a refusal is
// one reading error naming its position; the string written back as a reply reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "sync/connection_reply.hpp"

namespace {

using namespace tavro;

// Counts "data" in the top object and "connection_string" directly inside the data: the top
// object's "data" object, or the first element of a top array when that is an object.
struct Repeats : nlohmann::json_sax<nlohmann::json> {
    std::vector<bool> objects;  // whether each open container is an object
    std::string top_key;
    std::size_t top_elements = 0;
    int data = 0;
    int strings = 0;
    bool in_data = false;  // the open container at depth 2 is the data

    void value() {
        if (objects.size() == 1 && !objects[0]) ++top_elements;
    }
    bool null() override { return value(), true; }
    bool boolean(bool) override { return value(), true; }
    bool number_integer(number_integer_t) override { return value(), true; }
    bool number_unsigned(number_unsigned_t) override { return value(), true; }
    bool number_float(number_float_t, string_t const&) override { return value(), true; }
    bool string(string_t&) override { return value(), true; }
    bool binary(binary_t&) override { return value(), true; }
    bool start_object(std::size_t) override {
        value();
        objects.push_back(true);
        if (objects.size() == 2) in_data = objects[0] ? top_key == "data" : top_elements == 1;
        return true;
    }
    bool key(string_t& name) override {
        if (objects.size() == 1) {
            top_key = name;
            if (name == "data") ++data;
        }
        if (objects.size() == 2 && in_data && name == "connection_string") ++strings;
        return true;
    }
    bool end_object() override { return objects.pop_back(), true; }
    bool start_array(std::size_t) override {
        value();
        objects.push_back(false);
        if (objects.size() == 2) in_data = false;
        return true;
    }
    bool end_array() override { return objects.pop_back(), true; }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }
};

// A record's one member in either form: the object's member named once, or a one-element array's element.
nlohmann::json const* only_member(nlohmann::json const& value, char const* key, int named) {
    if (value.is_object()) {
        auto found = value.find(key);
        return found == value.end() || named != 1 ? nullptr : &*found;
    }
    if (value.is_array() && value.size() == 1) return &value[0];
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = fuzz::bytes(data, size);
    auto const read = sync::parse_connection_string_reply(input);

    auto const parsed = parse_strict(input);
    Repeats repeats;
    if (parsed) (void)nlohmann::json::sax_parse(input, &repeats);
    nlohmann::json const* text = nullptr;
    if (parsed) {
        auto const* envelope = only_member(parsed->root(), "data", repeats.data);
        if (envelope != nullptr) text = only_member(*envelope, "connection_string", repeats.strings);
        if (text != nullptr && !text->is_string()) text = nullptr;
    }
    bool const expected = text != nullptr;

    if (!read) {
        auto const& message = read.error().message;
        FUZZ_CHECK(!expected, input);
        FUZZ_CHECK(message.starts_with("connection string response parse failed: "), message);
        FUZZ_CHECK(message.find(" at line ") != std::string::npos, message);
        return 0;
    }
    FUZZ_CHECK(expected, input);
    FUZZ_CHECK(read->expose() == text->get_ref<std::string const&>(), input);

    auto const written = nlohmann::json{{"data", {{"connection_string", read->expose()}}}}.dump();
    auto const again = sync::parse_connection_string_reply(written);
    FUZZ_CHECK(again && again->expose() == read->expose(), written);
    return 0;
}
