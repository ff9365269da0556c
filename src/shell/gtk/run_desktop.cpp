#include "shell/gtk/run_desktop.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "app_context.hpp"
#include "app_handle.hpp"
#include "command_dispatcher.hpp"
#include "command_table.hpp"
#include "core/app_paths.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "oauth_callback_server.hpp"
#include "shell/automation.hpp"
#include "shell/front_end.hpp"
#include "shell/gtk/desktop_shell.hpp"
#include "shell/gtk/gio_url_opener.hpp"
#include "shell/single_instance.hpp"
#include "startup.hpp"
#include "url_opener.hpp"

namespace tavro::shell {

namespace {

auto& logger() {
    static auto& log = log::get("shell");
    return log;
}

// Where later launches land. They may come before the shell exists (nothing to focus yet) or
// while it is going away; the listener thread only ever posts through here.
class LaunchForwarder {
public:
    void attach(DesktopShell* shell) {
        std::lock_guard lock(m_mutex);
        m_shell = shell;
    }

    void on_second_launch(SecondLaunch const& launch) {
        logger().info("{}", second_launch_message(launch));
        std::lock_guard lock(m_mutex);
        if (m_shell == nullptr) return;
        auto* shell = m_shell;
        // The arguments are only logged: deep links reach the app through the deep-link plug-in.
        shell->post([shell] { shell->focus_window("main"); });
    }

private:
    std::mutex m_mutex;
    DesktopShell* m_shell = nullptr;
};

std::string current_directory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

int stop_start_up(std::string const& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

}  // namespace

int run_desktop(std::span<std::string const> arguments) {
    // With the end-to-end port, WebKit's remote inspector listens there unless WebDriver already
    // named its own port. Set before any thread exists: setenv is not thread-safe.
    auto const debug_port = remote_debug_port_from_environment();
    if (debug_port && std::getenv("WEBKIT_INSPECTOR_SERVER") == nullptr) {
        ::setenv("WEBKIT_INSPECTOR_SERVER", fmt::format("127.0.0.1:{}", *debug_port).c_str(), 0);
    }

    auto paths = AppPaths::from_environment();
    if (!paths) return stop_start_up(fmt::format("Tavro cannot start: {}", paths.error().message));

    // 1. The shell's builder: what the steps below gather, the shell is built from at step 7.
    std::optional<StoreFiles> stores;
    LaunchForwarder launches;

    // 2. ValidationControlState comes first of all shared state, with the validation build control.

    // 3. Plug-ins, in their order.
    // 3.1 Single instance: a later launch hands over its arguments and ends here.
    auto claim = claim_single_instance(paths->data_dir().string(),
                                       SecondLaunch{{arguments.begin(), arguments.end()}, current_directory()},
                                       [&launches](SecondLaunch const& launch) { launches.on_second_launch(launch); });
    if (!claim) return stop_start_up(fmt::format("building the application failed: {}", claim.error().message));
    if (std::holds_alternative<Secondary>(*claim)) return 0;
    auto instance = std::move(std::get<Primary>(*claim).listener);

    // 3.2 Logging: standard output, the rotating file and the page (attached with the shell).
    if (auto folder = paths->ensure_log_dir(); !folder) {
        std::fprintf(stderr, "Tavro: no log folder, logging to standard output only: %s\n",
                     folder.error().message.c_str());
    } else if (auto configured = log::configure(log::default_options(paths->log_file())); !configured) {
        std::fprintf(stderr, "Tavro: %s\n", configured.error().message.c_str());
    }
    // 3.3 Opening files and URLs, 3.5 dialogs, 3.6 self-update, 3.7 process control, 3.8 the
    // page's HTTP client, 3.9 shell commands, 3.10 notifications and 3.11 deep links join here
    // with the shell's plug-in modules.
    // 3.4 Key-value store files.
    stores.emplace(paths->data_dir());

    // 4. Shared states, in the table's order, as their owners land.

    auto runtime = Runtime::start();
    if (!runtime) return stop_start_up(fmt::format("building the application failed: {}", runtime.error().message));
    // Declared after the run-time so that it goes first: states hold clients bound to its executor.
    StateRegistry states;
    ShellEvents events;
    AppHandle app(AppHandle::Services{&*paths, &*stores, &states, &events, runtime->get()});
    if (auto registered = register_startup_state(app); !registered) {
        return stop_start_up(fmt::format("building the application failed: {}", registered.error().message));
    }
    if (auto registered = states.put<UrlOpener>(std::make_shared<GioUrlOpener>()); !registered) {
        return stop_start_up(fmt::format("building the application failed: {}", registered.error().message));
    }
    // Nothing works without the database; a file that cannot be opened is left for the user.
    if (auto opened = open_database(app); !opened) {
        return stop_start_up(fmt::format("Failed to setup app: {}", opened.error().message));
    }

    // 5. The menu-event handler and the setup hook land with the window lifecycle; then the
    // command handler over the table of named commands.
    CommandDispatcher dispatcher(command_table(), app);

    // 6. The compiled-in application context, on its own thread.
    auto context = build_context_or_exit([] { return build_application_context(embedded_front_end()); });

    // 7. The shell from the builder and the context, then the event loop.
    if (!gtk_init_check(nullptr, nullptr))
        return stop_start_up("building the application failed: no display to open the window on");
    auto const automation = debug_port ? Automation::On : Automation::Off;
    auto shell = DesktopShell::create(ShellSetup{&context, &*paths, runtime->get(), &dispatcher, automation}, events);
    if (!shell) {
        return stop_start_up(fmt::format("building the application failed: {}", shell.error().message));
    }
    launches.attach(shell->get());
    auto* running = shell->get();
    auto oauth_listener = oauth::start_oauth_callback_server(
        app, oauth::PortChoice::Configured, [running] { running->post([running] { running->focus_window("main"); }); });
    start_background_setup(app);
    // The setup hook runs once the loop is ready: here, the windows of the configuration.
    running->post([running, &context] {
        for (auto const& window : context.configuration.windows) {
            if (auto created = running->create_window(window); !created) {
                logger().error("[shell] Could not open window '{}': {}", window.label, created.error().message);
                running->exit(1);
            }
        }
    });
    int const status = running->run();

    // Nothing may reach the shell or the shared state once they start going away.
    launches.attach(nullptr);
    instance.reset();
    oauth_listener.reset();
    shut_down_database(app);
    (*runtime)->stop();
    shell->reset();
    log::flush();
    return status;
}

}  // namespace tavro::shell
