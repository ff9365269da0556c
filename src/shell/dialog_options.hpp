#pragma once
// The page's file, folder and message dialogs without the toolkit: what the page asked for, read
// and checked into plain records, and what the page gets back once the user has answered. The GTK
// side (gtk/plugin_dialog.cpp) only draws and reports. Pure functions; any thread.
//
// Every reader fails with the plug-in argument text "invalid args `{key}` for command {name}"
// (kind InvalidInput), naming the first key that does not fit. Keys the readers do not know are
// ignored, and a key given as null counts as absent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::shell {

inline constexpr std::string_view kDialogOpenCommand = "plugin:dialog|open";
inline constexpr std::string_view kDialogSaveCommand = "plugin:dialog|save";
inline constexpr std::string_view kDialogMessageCommand = "plugin:dialog|message";

// A named choice of the file type list: {name, extensions}, extensions without the dot ("png",
// "tar.gz"); "*" stands for every file.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    bool operator==(FileFilter const&) const = default;
};

enum class PickTarget { Files, Folders };
enum class Selection { Single, Multiple };
// Absent leaves the toolkit's own choice (it offers a "new folder" button).
enum class CreateFolders { Allow, Deny };

struct OpenOptions {
    std::string title;  // "Open File" or "Open Folder" when the page names none
    std::optional<std::string> default_path;
    PickTarget target = PickTarget::Files;
    Selection selection = Selection::Single;
    std::vector<FileFilter> filters;
    std::optional<CreateFolders> create_folders;
};

struct SaveOptions {
    std::string title;  // "Save File" when the page names none
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    std::optional<CreateFolders> create_folders;
};

enum class MessageKind { Info, Warning, Error };
// YesNoCancel is asked for as {"yes", "no", "cancel"}: three labelled buttons.
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };

struct MessageOptions {
    std::optional<std::string> title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    // Without "buttons": two buttons when a cancel label is given, else one.
    MessageButtons buttons = MessageButtons::Ok;
    std::optional<std::string> ok_label;      // replaces "OK" / "Yes", and is what that button answers
    std::optional<std::string> cancel_label;  // replaces "Cancel" / "No"; needs a second button
    std::optional<std::string> no_label;      // the middle button of YesNoCancel
};

// open {title, defaultPath, directory, multiple, filters, canCreateDirectories}
Result<OpenOptions> read_open_options(nlohmann::json const& args);
// save {title, defaultPath, filters, canCreateDirectories}
Result<SaveOptions> read_save_options(nlohmann::json const& args);
// message {message (required), title, kind "info"|"warning"|"error", buttons "Ok"|"OkCancel"|"YesNo"
// or {yes, no, cancel} (three non-empty labels; okLabel and cancelLabel are then refused), okLabel,
// cancelLabel}
Result<MessageOptions> read_message_options(nlohmann::json const& args);

// The glob of one extension, matching any letter case, as the toolkit's patterns are
// case-sensitive: "png" gives "*.[pP][nN][gG]", "*" gives "*". A leading "." or "*." is dropped.
std::string extension_pattern(std::string_view extension);

// Where a chooser starts, from defaultPath and what is on disk: an existing folder opens as the
// current folder; an existing file is preselected (open) or overwritten by default (save); for a
// save, a new name is proposed in its folder. Relative paths give only a name to a save.
struct StartLocation {
    std::optional<std::string> folder;
    std::optional<std::string> file;  // an existing file to select
    std::optional<std::string> name;  // a proposed name (save only)
    bool operator==(StartLocation const&) const = default;
};
enum class ChooserPurpose { Open, Save };
StartLocation start_location(std::optional<std::string> const& default_path, ChooserPurpose purpose);

// The page's answers, as JSON texts. Paths are the file system's own bytes; one that is not valid
// UTF-8 cannot reach the page intact, so the answer fails (InvalidInput) rather than mangle it.
// open: null when cancelled (no paths), one path, or a list of paths when several were allowed.
Result<std::string> open_answer(OpenOptions const& options, std::vector<std::string> const& paths);
// save: null when cancelled, else the path.
Result<std::string> save_answer(std::optional<std::string> const& path);

// Which of a message dialog's buttons the user took; Alternate is the middle one of three;
// Dismiss is Escape or closing the window.
enum class MessageChoice { Accept, Reject, Alternate, Dismiss };
struct MessageButton {
    std::string label;  // as drawn
    MessageChoice choice = MessageChoice::Accept;
    bool operator==(MessageButton const&) const = default;
};
// The buttons to draw, left to right: the rejecting one (if any) first, the alternate one, the
// accepting one last.
std::vector<MessageButton> message_buttons(MessageOptions const& options);
// The pressed button's answer as a JSON text: "Ok", "Cancel", "Yes", "No" or the custom label.
// Dismissing a dialog answers its rejecting button, or its only button when it has one.
std::string message_answer(MessageOptions const& options, MessageChoice choice);

}  // namespace tavro::shell
