// A plug-in command's argument text and the dialog options read from it. Accepted arguments are an
// object with no member given twice at any depth (checked by a reader of our own here), read the
// same as the JSON library reads them, and read the same again once written back; a refusal is the
// reader's own text, naming a repeat only where there is one. Each dialog reader takes the object
// or names one of its keys (or the message it needs); a message dialog has buttons, the accepting one last, and every
// answer is a JSON string.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "shell/dialog_options.hpp"
#include "shell/plugin_args.hpp"

namespace {

constexpr std::string_view kCommand = "plugin:event|emit";

// Records whether any object of the text names a member twice.
struct RepeatFinder : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::set<std::string>> objects;
    bool repeated = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        objects.emplace_back();
        return true;
    }
    bool key(string_t& name) override {
        if (!objects.back().insert(name).second) repeated = true;
        return true;
    }
    bool end_object() override {
        objects.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }
};

void check_reader_error(tavro::Error const& error, nlohmann::json const& args, std::string_view command) {
    auto const& message = error.message;
    auto const open = message.find('`');
    auto const close = message.find('`', open + 1);
    FUZZ_CHECK(message.starts_with("invalid args `") && close != std::string::npos, message);
    auto const key = message.substr(open + 1, close - open - 1);
    // "message" is the one key a reader needs.
    FUZZ_CHECK(args.contains(key) || (command == tavro::shell::kDialogMessageCommand && key == "message"), message);
    FUZZ_CHECK(message.substr(close) == "` for command " + std::string(command), message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace tavro::shell;
    auto const text = tavro::fuzz::bytes(data, size);
    auto const read = read_plugin_args(kCommand, text);
    RepeatFinder finder;
    bool const library_parsed = nlohmann::json::sax_parse(text, &finder) && finder.objects.empty();
    if (!read) {
        auto const& message = read.error().message;
        bool const repeat = message.find(": duplicate field `") != std::string::npos;
        FUZZ_CHECK(message == "invalid args for command " + std::string(kCommand) ||
                       (message.starts_with("invalid args `") && repeat),
                   message);
        if (repeat) FUZZ_CHECK(library_parsed && finder.repeated, message);
        return 0;
    }
    auto const& args = *read;
    FUZZ_CHECK(args.is_object(), text);
    FUZZ_CHECK(library_parsed && !finder.repeated, text);
    FUZZ_CHECK(nlohmann::json::parse(text) == args, text);
    auto const again = read_plugin_args(kCommand, args.dump());
    FUZZ_CHECK(again && *again == args, args.dump());

    if (auto open = read_open_options(args)) {
        FUZZ_CHECK(open_answer(*open, {}) && *open_answer(*open, {}) == "null", args.dump());
    } else {
        check_reader_error(open.error(), args, kDialogOpenCommand);
    }
    if (auto save = read_save_options(args); !save) check_reader_error(save.error(), args, kDialogSaveCommand);
    if (auto message = read_message_options(args)) {
        auto const buttons = message_buttons(*message);
        FUZZ_CHECK(!buttons.empty() && buttons.size() <= 2, args.dump());
        FUZZ_CHECK(buttons.back().choice == MessageChoice::Accept, args.dump());
        for (auto choice : {MessageChoice::Accept, MessageChoice::Reject, MessageChoice::Dismiss}) {
            auto const answer = nlohmann::json::parse(message_answer(*message, choice), nullptr, false);
            FUZZ_CHECK(answer.is_string(), args.dump());
        }
    } else {
        check_reader_error(message.error(), args, kDialogMessageCommand);
    }
    return 0;
}
