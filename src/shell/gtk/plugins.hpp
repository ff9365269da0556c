#pragma once
// The plug-in commands the shell answers itself, beyond the bridge's own event and log commands.
// Each plug-in adds its commands to one table; the shell looks a call up there after the access
// check passed, and the handler reads the scopes its grants carry. Handlers start on the GTK main
// thread and may answer later from any thread.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "shell/plugin_args.hpp"

typedef struct _GtkWindow GtkWindow;  // NOLINT(bugprone-reserved-identifier): GTK's own name

namespace tavro {
class AppPaths;
class EventEmitter;
class Runtime;
}  // namespace tavro

namespace tavro::shell {

class DesktopShell;
struct CommandGrant;

// What plug-in commands may reach of the shell; everything outlives every call.
struct PluginServices {
    DesktopShell* shell = nullptr;
    Runtime* runtime = nullptr;
    AppPaths const* paths = nullptr;
    EventEmitter* events = nullptr;
};

// Answers a call exactly once, from any thread: the JSON text to resolve with, or the error whose
// message the page's promise rejects with. Dropping it unanswered rejects the call.
using PluginReply = std::function<void(Result<std::string>)>;

struct PluginCall {
    std::string_view name;
    nlohmann::json const& args;
    // The grants that admitted the call; they live as long as the process.
    std::vector<CommandGrant const*> grants;
    std::string_view window_label;
    GtkWindow* window = nullptr;  // the calling window, parent of any dialog
    PluginServices const& services;
    PluginReply reply;
};

using PluginHandler = std::function<void(PluginCall& call)>;
using PluginTable = std::map<std::string, PluginHandler, std::less<>>;

// The table of every plug-in below, built on first use. Main thread.
PluginTable const& plugin_commands();

// Each plug-in's commands, by full name ("plugin:dialog|open").
void add_opener_commands(PluginTable& table);
void add_process_commands(PluginTable& table);
void add_http_commands(PluginTable& table);
void add_dialog_commands(PluginTable& table);
void add_notification_commands(PluginTable& table);
void add_updater_commands(PluginTable& table);

// How many message dialogs the page has opened over that window (its GObject data under this key):
// the window's close hold reads it to tell a page that answered a close from one that gave no sign.
inline constexpr char kMessageDialogsOpenedKey[] = "tavro-message-dialogs-opened";

// The page of that window is gone (reloaded or closed): its HTTP requests and bodies go with it.
// Gives how many handles went. Main thread.
std::size_t release_page_http_handles(std::string_view window_label);

}  // namespace tavro::shell
