/*
 * Turns a dialog command's JSON arguments into checked option records, and the user's choice back
 * into JSON text. The readers pull their keys through small typed helpers, and TRY hands the first
 * failure straight back, so the order of the reads decides which key an error names. The records
 * then feed the second half: message_buttons and message_answer work from the same MessageOptions,
 * and open_answer shapes its result by the selection mode. Nothing is kept between calls.
 */
#include "shell/dialog_options.hpp"
#include "shell/plugin_args.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavro::shell {

namespace {

using nlohmann::json;

// A key given as null is what the page's optional fields become once serialised.
json const* present(json const& args, std::string_view key) {
    // find gives end() on a value that is not an object, so arguments of another type read as if
    // every key were absent.
    auto const found = args.find(key);
    if (found == args.end() || found->is_null()) return nullptr;
    return &*found;
}

// Three outcomes: a wrong type fails, an absent key gives an empty optional, and a string is
// returned as it is, even when empty. optional_flag follows the same scheme, so 0 or "true" is
// refused there rather than converted.
Result<std::optional<std::string>> optional_text(json const& args, std::string_view key, std::string_view command) {
    auto const* value = present(args, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) return fail(invalid_plugin_args(key, command));
    return value->get<std::string>();
}

Result<std::optional<bool>> optional_flag(json const& args, std::string_view key, std::string_view command) {
    auto const* value = present(args, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_boolean()) return fail(invalid_plugin_args(key, command));
    return value->get<bool>();
}

// A label the user is to read on a button: an empty one would draw a blank button.
Result<std::optional<std::string>> optional_label(json const& args, std::string_view key, std::string_view command) {
    auto label = TRY(optional_text(args, key, command));
    if (label && label->empty()) return fail(invalid_plugin_args(key, command));
    return label;
}

// One malformed entry refuses the whole list, and the error names "filters" whatever part was
// wrong. An absent key and an empty array both give no filters; a filter with no extensions is
// accepted.
Result<std::vector<FileFilter>> read_filters(json const& args, std::string_view command) {
    std::vector<FileFilter> filters;
    auto const* value = present(args, "filters");
    if (value == nullptr) return filters;
    if (!value->is_array()) return fail(invalid_plugin_args("filters", command));
    for (auto const& entry : *value) {
        if (!entry.is_object()) return fail(invalid_plugin_args("filters", command));
        auto const name = entry.find("name");
        auto const extensions = entry.find("extensions");
        if (name == entry.end() || !name->is_string() || extensions == entry.end() || !extensions->is_array())
            return fail(invalid_plugin_args("filters", command));
        FileFilter filter{name->get<std::string>(), {}};
        for (auto const& extension : *extensions) {
            if (!extension.is_string()) return fail(invalid_plugin_args("filters", command));
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// Keeps "not said" apart from "no": absent stays absent, true gives Allow and false gives Deny.
std::optional<CreateFolders> create_folders(std::optional<bool> flag) {
    if (!flag) return std::nullopt;
    return *flag ? CreateFolders::Allow : CreateFolders::Deny;
}

// An empty default path is what a page sends when it has nothing to suggest.
std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// dump throws on bytes that are not valid UTF-8; the exception becomes a failed Result here, so it
// does not leave open_answer or save_answer.
Result<std::string> dump_paths(json const& value) {
    try {
        return value.dump();
    } catch (json::type_error const&) {
        return fail(ErrorKind::InvalidInput, "The chosen path is not valid UTF-8");
    }
}

}  // namespace

Result<OpenOptions> read_open_options(json const& args) {
    auto const command = kDialogOpenCommand;
    OpenOptions options;
    // Held aside because its default depends on "directory", read further down. An empty title
    // given by the page is kept.
    auto const title = TRY(optional_text(args, "title", command));
    options.default_path = non_empty(TRY(optional_text(args, "defaultPath", command)));
    auto const directory = TRY(optional_flag(args, "directory", command));
    auto const multiple = TRY(optional_flag(args, "multiple", command));
    options.filters = TRY(read_filters(args, command));
    options.create_folders = create_folders(TRY(optional_flag(args, "canCreateDirectories", command)));
    options.target = directory.value_or(false) ? PickTarget::Folders : PickTarget::Files;
    options.selection = multiple.value_or(false) ? Selection::Multiple : Selection::Single;
    options.title = title.value_or(options.target == PickTarget::Folders ? "Open Folder" : "Open File");
    return options;
}

Result<SaveOptions> read_save_options(json const& args) {
    auto const command = kDialogSaveCommand;
    SaveOptions options;
    options.title = TRY(optional_text(args, "title", command)).value_or("Save File");
    options.default_path = non_empty(TRY(optional_text(args, "defaultPath", command)));
    options.filters = TRY(read_filters(args, command));
    options.create_folders = create_folders(TRY(optional_flag(args, "canCreateDirectories", command)));
    return options;
}

Result<MessageOptions> read_message_options(json const& args) {
    auto const command = kDialogMessageCommand;
    MessageOptions options;
    auto message = TRY(optional_text(args, "message", command));
    // Absent or null is refused, but an empty message passes.
    if (!message) return fail(invalid_plugin_args("message", command));
    options.message = std::move(*message);
    options.title = TRY(optional_text(args, "title", command));
    if (auto const kind = TRY(optional_text(args, "kind", command))) {
        if (*kind == "info") {
            options.kind = MessageKind::Info;
        } else if (*kind == "warning") {
            options.kind = MessageKind::Warning;
        } else if (*kind == "error") {
            options.kind = MessageKind::Error;
        } else {
            return fail(invalid_plugin_args("kind", command));
        }
    }
    options.ok_label = TRY(optional_label(args, "okLabel", command));
    options.cancel_label = TRY(optional_label(args, "cancelLabel", command));
    // An object must be handled before "buttons" is read as text below, where it would be refused
    // as a wrong type.
    if (auto const* labelled = present(args, "buttons"); labelled != nullptr && labelled->is_object()) {
        // The labels name the buttons; the separate ones would say it twice.
        if (options.ok_label) return fail(invalid_plugin_args("okLabel", command));
        if (options.cancel_label) return fail(invalid_plugin_args("cancelLabel", command));
        auto yes = TRY(optional_label(*labelled, "yes", command));
        auto no = TRY(optional_label(*labelled, "no", command));
        auto cancel = TRY(optional_label(*labelled, "cancel", command));
        // All three labels are needed: yes and no without cancel fail on "buttons", while an empty
        // label has already failed under its own key.
        if (!yes || !no || !cancel) return fail(invalid_plugin_args("buttons", command));
        options.buttons = MessageButtons::YesNoCancel;
        options.ok_label = std::move(yes);
        options.no_label = std::move(no);
        options.cancel_label = std::move(cancel);
        return options;
    }
    auto const buttons = TRY(optional_text(args, "buttons", command));
    // The cancel label decides here: "Back" gives an OK and a Back button, no label gives a single
    // OK button.
    if (!buttons) {
        options.buttons = options.cancel_label ? MessageButtons::OkCancel : MessageButtons::Ok;
    } else if (*buttons == "Ok") {
        // A cancel label with no button to carry it is a caller's mistake worth hearing about.
        if (options.cancel_label) return fail(invalid_plugin_args("cancelLabel", command));
        options.buttons = MessageButtons::Ok;
    } else if (*buttons == "OkCancel") {
        options.buttons = MessageButtons::OkCancel;
    } else if (*buttons == "YesNo") {
        options.buttons = MessageButtons::YesNo;
    } else {
        return fail(invalid_plugin_args("buttons", command));
    }
    return options;
}

// Each letter becomes a bracket holding both cases: ".tar.gz" loses its first dot and gives
// "*.[tT][aA][rR].[gG][zZ]".
std::string extension_pattern(std::string_view extension) {
    if (extension.starts_with("*.")) {
        extension.remove_prefix(2);
    } else if (extension.starts_with('.')) {
        extension.remove_prefix(1);
    }
    // A bare "." or "*." is empty by now and matches every file, the same as "*".
    if (extension.empty() || extension == "*") return "*";
    std::string pattern = "*.";
    for (char const c : extension) {
        // The ctype functions are undefined for negative values, which a plain char may hold for
        // bytes above 127.
        auto const byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte) != 0) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(byte));
            pattern += static_cast<char>(std::toupper(byte));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // A literal in the glob: a bracket of one.
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

StartLocation start_location(std::optional<std::string> const& default_path, ChooserPurpose purpose) {
    StartLocation start;
    if (!default_path || default_path->empty()) return start;
    std::filesystem::path const path(*default_path);
    // The error_code overloads report failure instead of throwing; a path that cannot be examined
    // counts as not being there.
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        start.folder = path.string();
        return start;
    }
    auto const parent = path.parent_path();
    // The toolkit takes only absolute folders; a relative parent would be resolved against our
    // own working directory, which means nothing to the user.
    bool const parent_usable = path.is_absolute() && std::filesystem::is_directory(parent, error);
    if (purpose == ChooserPurpose::Save) {
        if (parent_usable) start.folder = parent.string();
        if (path.has_filename()) start.name = path.filename().string();
        return start;
    }
    if (path.is_absolute() && std::filesystem::is_regular_file(path, error)) {
        start.file = path.string();
    } else if (parent_usable) {
        start.folder = parent.string();
    }
    return start;
}

// The shape follows the mode, not the count: with Multiple, one chosen path still comes back as an
// array of one.
Result<std::string> open_answer(OpenOptions const& options, std::vector<std::string> const& paths) {
    if (paths.empty()) return std::string("null");
    if (options.selection == Selection::Single) return dump_paths(json(paths.front()));
    return dump_paths(json(paths));
}

Result<std::string> save_answer(std::optional<std::string> const& path) {
    if (!path) return std::string("null");
    return dump_paths(json(*path));
}

namespace {

// What a button shows and what it answers are kept apart because they differ for one of them:
// drawn as "OK", answered as "Ok". The views point at string literals, so they do not dangle.
struct ButtonTexts {
    std::string_view accept_drawn, accept_answer, reject_drawn, reject_answer;
};

ButtonTexts button_texts(MessageButtons buttons) {
    if (buttons == MessageButtons::YesNo) return {"Yes", "Yes", "No", "No"};
    if (buttons == MessageButtons::YesNoCancel) return {"Yes", "Yes", "Cancel", "Cancel"};
    return {"OK", "Ok", "Cancel", "Cancel"};
}

}  // namespace

std::vector<MessageButton> message_buttons(MessageOptions const& options) {
    auto const texts = button_texts(options.buttons);
    // A custom label is used both here and in message_answer, so the page gets back the text the
    // user pressed.
    MessageButton accept{options.ok_label.value_or(std::string(texts.accept_drawn)), MessageChoice::Accept};
    if (options.buttons == MessageButtons::Ok) return {accept};
    MessageButton reject{options.cancel_label.value_or(std::string(texts.reject_drawn)), MessageChoice::Reject};
    if (options.buttons == MessageButtons::YesNoCancel) {
        return {reject, {options.no_label.value_or("No"), MessageChoice::Alternate}, accept};
    }
    return {reject, accept};
}

// With YesNo and no custom labels, Accept gives "Yes" in JSON quotes, and Reject and Dismiss both
// give "No". With Ok, every choice gives "Ok" or the custom label.
std::string message_answer(MessageOptions const& options, MessageChoice choice) {
    auto const texts = button_texts(options.buttons);
    if (choice == MessageChoice::Alternate && options.buttons == MessageButtons::YesNoCancel) {
        // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing, as this
        // function has no Result to report a failure through.
        return json(options.no_label.value_or("No")).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // A one-button dialog has nothing to reject, so closing it acknowledges it.
    bool const accepted = choice == MessageChoice::Accept || options.buttons == MessageButtons::Ok;
    auto const answer = accepted ? options.ok_label.value_or(std::string(texts.accept_answer))
                                 : options.cancel_label.value_or(std::string(texts.reject_answer));
    return json(answer).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tavro::shell
