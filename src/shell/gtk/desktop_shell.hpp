#pragma once
// The desktop shell: GTK windows hosting the page in WebKit views, the application's own scheme
// and the "asset" scheme, the command bridge and the delivery of events and log records to the
// page. Lives on the GTK main thread; the few members that other threads may call say so.
//
// Requests of the two schemes are answered off the main thread (the page's files are decoded on
// the run-time, local files read on the blocking pool) and finished on it. Commands reach the
// dispatcher on the main thread; their answers come back to the page from whichever thread
// finishes them, through the main loop. The calling window and its origin come from the web view
// itself: a call from any page but the application's own is refused before it is looked up.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/event_emitter.hpp"
#include "core/result.hpp"

namespace tavro {
struct ApplicationContext;
struct WindowSettings;
class AppPaths;
class CommandDispatcher;
class Runtime;
}  // namespace tavro

namespace tavro::shell {

enum class Automation {
    Off,
    On,  // WebDriver may drive the windows (end-to-end tests only)
};

struct ShellSetup {
    ApplicationContext const* context = nullptr;
    AppPaths const* paths = nullptr;
    Runtime* runtime = nullptr;
    CommandDispatcher* dispatcher = nullptr;
    Automation automation = Automation::Off;
};

class DesktopShell;

// The application's EventEmitter: subsystems emit through it from any thread; once the shell is
// attached, the events reach every page that listens to their name, in emit order.
class ShellEvents final : public EventEmitter {
public:
    ShellEvents();
    ~ShellEvents() override;

    // Main thread. Detach (nullptr) before the shell goes away.
    void attach(DesktopShell* shell);

protected:
    Result<void> send_to_windows(std::string_view event, nlohmann::json const& payload) override;
    Result<void> send_ordered_to_windows(std::string_view event, nlohmann::ordered_json const& payload) override;
    Result<void> send_text_to_windows(std::string_view event, std::string const& payload_text) override;
    Result<void> send_ordered_to_window(std::string_view window, std::string_view event,
                                        nlohmann::ordered_json const& payload) override;

private:
    std::atomic<DesktopShell*> m_shell{nullptr};
};

class DesktopShell {
public:
    // After gtk_init. Everything in `setup` must outlive the shell.
    static Result<std::unique_ptr<DesktopShell>> create(ShellSetup setup, ShellEvents& events);
    ~DesktopShell();
    DesktopShell(DesktopShell const&) = delete;
    DesktopShell& operator=(DesktopShell const&) = delete;

    // Builds one window of the configuration with its web view and loads its page.
    Result<void> create_window(WindowSettings const& settings);
    // Un-minimises, shows and focuses the window; a missing window is no error.
    void focus_window(std::string_view label);
    // Hides a visible window; shows, un-minimises and focuses a hidden one; a missing one is no error.
    void toggle_window(std::string_view label);
    bool has_window(std::string_view label) const;
    // Fails when no window of that label holds a web view.
    Result<void> set_window_title(std::string_view label, std::string const& title);
    // Called on the main thread whenever any window loses the input focus; it must not block.
    void on_focus_lost(std::function<void()> handler);
    // Called on the main thread whenever a page load of the window "main" starts; it must not block.
    void on_main_load_started(std::function<void()> handler);
    // Called on the main thread with the id of a custom item of the application menu.
    void on_menu_item(std::function<void(std::string_view id)> handler);
    // A modal error message box; returns once the user closed it. Main thread, loop running or not.
    static void show_error_dialog(std::string const& title, std::string const& text);

    // Runs the main loop until exit() or the last window closes; gives the exit status.
    int run();
    void exit(int status);
    // "Quit Tavro": through the main window's close request, so the page may ask first (a live
    // capture), bounded like any held close; at once when nothing listens. Main thread.
    void request_quit();
    // Ends the loop like exit(0); the caller then starts the program again in this process's place.
    void restart();
    bool restart_requested() const;

    // Runs `task` on the main loop. Any thread.
    void post(std::function<void()> task);
    // The context the shell was built from.
    ApplicationContext const& context() const;
    // Clears every kind of the web views' website data; `done` runs on the main thread. Main thread.
    void clear_browsing_data(std::function<void(Result<void>)> done);
    // Queues one event (its {"event", "payload"} JSON text) for the pages. Any thread.
    // `window` names the one window to reach; empty for every window.
    void queue_event(std::string name, std::string message, std::string window = {});

    struct Impl;

private:
    explicit DesktopShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavro::shell
