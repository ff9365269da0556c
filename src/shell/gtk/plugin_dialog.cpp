// The page's file, folder and message dialogs. Each is modal to the calling window but never runs a
// nested loop (no gtk_dialog_run): the command answers from the dialog's "response" signal, so the
// page, the run-time's replies and other windows keep going while the user thinks.
#include <memory>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "core/asset_grants.hpp"
#include "shell/dialog_options.hpp"
#include "shell/gtk/plugins.hpp"

namespace tavro::shell {

namespace {

// Lives from the call until the chooser answers; the response handler owns it.
struct PendingChooser {
    PluginReply reply;
    OpenOptions open;  // how an open answers; unused for a save
    ChooserPurpose purpose = ChooserPurpose::Open;
};

Result<std::vector<std::string>> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* item = files; item != nullptr; item = item->next) {
        GFile* file = G_FILE(item->data);
        g_autofree char* path = g_file_get_path(file);
        if (path == nullptr) {
            // A location the file system cannot name (a remote share seen through GIO): the page
            // could do nothing with it, so say so rather than answer as if cancelled.
            g_autofree char* uri = g_file_get_uri(file);
            auto message = fmt::format("The chosen location is not a local path: {}", uri);
            g_slist_free_full(files, g_object_unref);
            return fail(ErrorKind::Io, std::move(message));
        }
        paths.emplace_back(path);
    }
    g_slist_free_full(files, g_object_unref);
    return paths;
}

Result<std::string> chooser_answer(PendingChooser const& pending, GtkFileChooser* chooser, gint response) {
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = TRY(chosen_paths(chooser));
    if (pending.purpose == ChooserPurpose::Open) {
        // What the user chose here is what the media commands may read, and the page may load
        // (a video's probe plays it).
        for (auto const& path : paths) {
            (void)chosen_files().allow(path);
            (void)asset_grants().allow(path);
        }
        return open_answer(pending.open, paths);
    }
    // The one place an employee file download may write to, once.
    if (!paths.empty()) (void)saved_destinations().allow(paths.front());
    return save_answer(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingChooser> const pending(static_cast<PendingChooser*>(data));
    pending->reply(chooser_answer(*pending, GTK_FILE_CHOOSER(dialog), response));
    // The chooser was ours from its creation; it is hidden by now.
    g_object_unref(dialog);
}

void add_filters(GtkFileChooser* chooser, std::vector<FileFilter> const& filters) {
    for (auto const& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        if (filter.extensions.empty()) gtk_file_filter_add_pattern(gtk_filter, "*");
        for (auto const& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
}

void set_start(GtkFileChooser* chooser, StartLocation const& start) {
    if (start.folder) gtk_file_chooser_set_current_folder(chooser, start.folder->c_str());
    if (start.file) gtk_file_chooser_set_filename(chooser, start.file->c_str());
    if (start.name) gtk_file_chooser_set_current_name(chooser, start.name->c_str());
}

// What a chooser shows besides its answer.
struct ChooserSetup {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title;
    char const* accept_label = "_Open";
    Selection selection = Selection::Single;
    std::vector<FileFilter> filters;
    std::optional<CreateFolders> create_folders;
    StartLocation start;
};

// GtkFileChooserNative goes through the desktop portal where there is one and draws GTK's own
// chooser otherwise; either way the answer comes from "response".
void show_chooser(PluginCall& call, ChooserSetup const& setup, std::unique_ptr<PendingChooser> pending) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(setup.title.c_str(), call.window, setup.action, setup.accept_label, "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, setup.selection == Selection::Multiple);
    if (setup.action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // A folder chooser lists folders only; a file-type filter there would hide nothing useful.
    if (setup.action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) add_filters(chooser, setup.filters);
    if (setup.create_folders)
        gtk_file_chooser_set_create_folders(chooser, *setup.create_folders == CreateFolders::Allow);
    set_start(chooser, setup.start);
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void open_dialog(PluginCall& call) {
    auto options = read_open_options(call.args);
    if (!options) return call.reply(fail(options.error()));
    bool const folders = options->target == PickTarget::Folders;
    ChooserSetup const setup{folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                             options->title,
                             folders ? "_Select" : "_Open",
                             options->selection,
                             options->filters,
                             options->create_folders,
                             start_location(options->default_path, ChooserPurpose::Open)};
    show_chooser(call, setup,
                 std::make_unique<PendingChooser>(
                     PendingChooser{std::move(call.reply), std::move(*options), ChooserPurpose::Open}));
}

void save_dialog(PluginCall& call) {
    auto options = read_save_options(call.args);
    if (!options) return call.reply(fail(options.error()));
    ChooserSetup const setup{GTK_FILE_CHOOSER_ACTION_SAVE,
                             options->title,
                             "_Save",
                             Selection::Single,
                             options->filters,
                             options->create_folders,
                             start_location(options->default_path, ChooserPurpose::Save)};
    show_chooser(call, setup,
                 std::make_unique<PendingChooser>(PendingChooser{std::move(call.reply), {}, ChooserPurpose::Save}));
}

// Responses of our own buttons; GTK's negative ids (closed, Escape) mean dismissed.
constexpr gint kAcceptResponse = 1;
constexpr gint kRejectResponse = 2;
constexpr gint kAlternateResponse = 3;

struct PendingMessage {
    PluginReply reply;
    MessageOptions options;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingMessage*>(data);
    auto const choice = response == kAcceptResponse      ? MessageChoice::Accept
                        : response == kRejectResponse    ? MessageChoice::Reject
                        : response == kAlternateResponse ? MessageChoice::Alternate
                                                         : MessageChoice::Dismiss;
    pending->reply(message_answer(pending->options, choice));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_pending_message(gpointer data, GClosure*) { delete static_cast<PendingMessage*>(data); }

GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
        case MessageKind::Info:
            return GTK_MESSAGE_INFO;
        case MessageKind::Warning:
            return GTK_MESSAGE_WARNING;
        case MessageKind::Error:
            return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_INFO;
}

// Button labels read underscores as mnemonics; the page's labels are plain text.
std::string plain_label(std::string_view label) {
    std::string escaped;
    for (char const c : label) {
        if (c == '_') escaped += '_';
        escaped += c;
    }
    return escaped;
}

void message_dialog(PluginCall& call) {
    auto options = read_message_options(call.args);
    if (!options) return call.reply(fail(options.error()));
    auto const& primary = options->title ? *options->title : options->message;
    GtkWidget* dialog = gtk_message_dialog_new(
        call.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        message_type(options->kind), GTK_BUTTONS_NONE, "%s", primary.c_str());
    if (options->title) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", options->message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), options->title->c_str());
    }
    for (auto const& button : message_buttons(*options)) {
        gint const response = button.choice == MessageChoice::Accept      ? kAcceptResponse
                              : button.choice == MessageChoice::Alternate ? kAlternateResponse
                                                                          : kRejectResponse;
        gtk_dialog_add_button(GTK_DIALOG(dialog), plain_label(button.label).c_str(), response);
    }
    // Return takes the accepting button, as the user expects of a confirmation.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kAcceptResponse);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kAcceptResponse));
    // Freed with the handler: answered, or dropped unanswered when the window goes first.
    auto* pending = new PendingMessage{std::move(call.reply), std::move(*options)};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), pending, &free_pending_message,
                          static_cast<GConnectFlags>(0));
    if (call.window != nullptr) {
        auto const opened = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(call.window), kMessageDialogsOpenedKey));
        g_object_set_data(G_OBJECT(call.window), kMessageDialogsOpenedKey, GSIZE_TO_POINTER(opened + 1));
    }
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void add_dialog_commands(PluginTable& table) {
    table.emplace(kDialogOpenCommand, &open_dialog);
    table.emplace(kDialogSaveCommand, &save_dialog);
    table.emplace(kDialogMessageCommand, &message_dialog);
}

}  // namespace tavro::shell
