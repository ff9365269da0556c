#include "shell/gtk/run_desktop.hpp"

#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/embedded_runtime.hpp"
#include "agents/provider_runtime_commands.hpp"
#include "app/app_context.hpp"
#include "app/history_sync_store.hpp"
#include "app/legacy_memory_cache.hpp"
#include "app/startup.hpp"
#include "app/tray.hpp"
#include "app/validation.hpp"
#include "app/window_theme.hpp"
#include "auth/oauth_callback_server.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/file_opener.hpp"
#include "core/logging.hpp"
#include "core/resource_dir.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/url_opener.hpp"
#include "files/folder_watch.hpp"
#include "gateway/settlement_reconciliation.hpp"
#include "maintenance/update_package.hpp"
#include "memory/claude_settings.hpp"
#include "shell/automation.hpp"
#include "shell/deep_links.hpp"
#include "shell/file_opener.hpp"
#include "shell/front_end.hpp"
#include "shell/gtk/desktop_shell.hpp"
#include "shell/gtk/gio_url_opener.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/single_instance.hpp"

namespace tavro::shell {

namespace {

auto& desktop_log() {
    static auto& log = log::get("shell");
    return log;
}

// Where later launches land. They may come before the shell exists (nothing to focus yet, no
// handler for their links) or while it is going away; the listener thread only ever posts
// through here. Their links wait with the first launch's until the deep-link handler listens.
class LaunchForwarder {
public:
    explicit LaunchForwarder(std::span<std::string const> first_launch) { m_links.add(first_launch); }

    void attach(DesktopShell* shell) {
        std::lock_guard lock(m_mutex);
        m_shell = shell;
    }

    void on_second_launch(SecondLaunch const& launch) {
        desktop_log().info("{}", second_launch_message(launch));
        {
            std::lock_guard lock(m_mutex);
            if (m_shell != nullptr) {
                auto* shell = m_shell;
                shell->post([shell] { shell->focus_window("main"); });
            }
        }
        // The desktop opens links of the application's scheme by launching the program with the
        // URL; the running copy hands them to the deep-link handler as the plug-in's event.
        m_links.add(launch.arguments);
    }

    // Once the setup hook has run and the deep-link handler listens.
    void open(std::vector<std::string> schemes, EventEmitter& events) {
        m_links.open(std::move(schemes), [&events](std::vector<std::string> const& urls) {
            (void)events.emit(kDeepLinkEvent, nlohmann::json(urls));
        });
    }

    void close() {
        m_links.close();
        attach(nullptr);
    }

private:
    LaunchLinks m_links;
    std::mutex m_mutex;
    DesktopShell* m_shell = nullptr;
};

// The tray as the commands reach it: registered before the first window, holding the tray once
// the setup hook could make one. Main thread.
class TraySlot final : public TrayIndicator {
public:
    TraySlot() : m_cancellable(g_cancellable_new()) {}
    ~TraySlot() override { g_object_unref(m_cancellable); }
    TraySlot(TraySlot const&) = delete;
    TraySlot& operator=(TraySlot const&) = delete;

    void set_recording(TrayRecording recording) override {
        if (m_tray) m_tray->set_recording(recording);
    }
    void set(std::unique_ptr<Tray> tray) { m_tray = std::move(tray); }
    // A tray still being asked for is never made once this is cancelled.
    GCancellable* cancellable() const { return m_cancellable; }
    // Before GTK goes away; the registry keeps the slot itself to the end.
    void reset() {
        g_cancellable_cancel(m_cancellable);
        m_tray.reset();
    }

private:
    GCancellable* m_cancellable;
    std::unique_ptr<Tray> m_tray;
};

// The page's theme as the toolkit draws it: native pop-ups, message and file dialogs and tooltips
// follow prefer-dark. "system" gives back the desktop's own value, read before the first change, so
// the web view's prefers-color-scheme (which follows the same setting) still tells the page the
// desktop's choice. Main thread.
class ToolkitTheme {
public:
    void apply(WindowTheme theme) {
        auto* settings = gtk_settings_get_default();
        if (settings == nullptr) return;
        if (!m_desktop) {
            gboolean dark = FALSE;
            g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
            m_desktop = dark != FALSE;
        }
        bool const dark = theme == WindowTheme::System ? *m_desktop : theme == WindowTheme::Dark;
        // Setting the value it already holds still makes GTK load its whole theme again, on this
        // thread: every start sends the stored appearance once.
        gboolean now = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
        if ((now != FALSE) == dark) return;
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    }

private:
    std::optional<bool> m_desktop;
};

// Replaces this process with a fresh copy of the program, with the arguments it was started with
// less the links it has announced already. Everything has shut down by now; descriptors are
// close-on-exec, so the single-instance socket is free again.
// After an update the file at the path this process started from is the new program, while
// /proc/self/exe still names the old one; that path is taken while it exists.
void relaunch(std::span<std::string const> arguments, std::optional<std::filesystem::path> const& started_from) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::error_code missing;
    if (started_from && std::filesystem::is_regular_file(*started_from, missing))
        ::execv(started_from->c_str(), argv.data());
    ::execv("/proc/self/exe", argv.data());
    desktop_log().error("[shell] Could not restart the application: {}", std::strerror(errno));
    log::flush();
}

std::string current_directory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

struct SetupHook {
    DesktopShell& shell;
    ApplicationContext const& context;
    AppHandle& app;
    TraySlot& tray;
};

Result<void> create_windows(SetupHook const& hook) {
    for (auto const& window : hook.context.configuration.windows)
        TRY(hook.shell.create_window(window));
    return {};
}

Result<void> refuse_validation_identity(SetupHook const& hook) {
    if (hook.shell.has_window("main")) TRY(hook.shell.set_window_title("main", std::string(kValidationWindowTitle)));
    return fail(std::string(kValidationRefusal), ErrorKind::Unavailable);
}

void create_tray(SetupHook const& hook) {
    auto* shell = &hook.shell;
    auto* app = &hook.app;
    auto* slot = &hook.tray;
    Tray::create(TrayActions{
                     .show_hide = [shell] { shell->toggle_window("main"); },
                     .toggle_capture = [app] { (void)app->events().emit(kTrayToggleCaptureEvent, nullptr); },
                     .quit = [shell] { shell->request_quit(); },
                 },
                 hook.app.paths().cache_dir(), slot->cancellable(), [slot](Result<std::unique_ptr<Tray>> created) {
                     if (created) {
                         slot->set(std::move(*created));
                     } else {
                         desktop_log().warn("[Tray] Failed to create system tray: {}", created.error().message);
                     }
                 });
}

// Runs once on the main thread when the loop is ready, before any other event. Steps that
// would hold the window up, or that change the process environment, run before the shell
// exists; they are named here in their place.
Result<void> run_setup_hook(SetupHook const& hook) {
    // 1. The history-sync store file, readable by its owner alone; never waited on, never fatal.
    restrict_history_sync_store(hook.app);
    // 2. FIXME: the credential-lease maintenance task, with the credential-lease manager.
    // 3. The end-to-end debug port: read in run_desktop before any thread started.
    // 4. and 5. The windows of the configuration (the shell attaches the page-load hook, FIXME:
    // the tool-result drain joins it with the tool-result bridge).
    bool const validation = is_validation_identifier(hook.context.configuration.identifier);
    TRY(create_windows(hook));
    // 6. This build has no validation control.
    if (validation) return refuse_validation_identity(hook);
    // 7. The move of plaintext credentials, on the blocking pool.
    start_background_setup(hook.app);
    // 8. TAVRO_HOST and TAVRO_DESKTOP: set in run_desktop before any thread started.
    // 9. The application menu: built by the shell into every window.
    // 10. The tray; without a tray host the app runs on.
    create_tray(hook);
    // 11. The embedded runtime's PATH for child processes.
    agents::run_embedded_runtime_setup_step();
    // 12. FIXME: the browser-automation MCP command, with its subsystem.
    // 13. The coding agent's PATH in its own settings, with the embedded node's folder.
    memory::configure_claude_code_environment(agents::discover_embedded_runtime().node_dir);
    // 14. Crash reporting: the panic hook from here on.
    install_crash_reporting(hook.app);
    // 15. and 16. The OAuth callback listener and the deep-link handler: started in run_desktop.
    // 17. to 19. The database, its registration and the periodic checkpoint: opened before the
    // shell, so its retries freeze no window.
    // 20. The run engine: its scheduler reconciles the runs the last process left running.
    start_run_engine(hook.app);
    // 21. The recorder slot: registered at start. 22. The sweep of recordings a killed process left,
    // once, on a thread of its own (the slot joins it at exit).
    start_recording_sweep(hook.app);
    // 23. and 24. FIXME: the terminal table, with its subsystem (the gateway state is registered at
    // start).
    // 25. The legacy memory-cache files of the app data folder.
    remove_legacy_memory_cache(hook.app.paths().data_dir());
    // 26. The tool-authorization state: registered at start, with the path only.
    // 27. The gateway settlement reconciliation, for the life of the process.
    gateway_http::spawn_settlement_reconciliation(hook.app);
    // 28. and 29. The phone bridge's auto-start, at once and on "tavro:profile-activated".
    start_phone_bridge(hook.app);
    return {};
}

int stop_start_up(std::string const& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

}  // namespace

int run_desktop(std::span<std::string const> arguments) {
    auto const executable = current_executable_path();
    auto const started_from = executable ? std::optional<std::filesystem::path>(*executable) : std::nullopt;
    // With the end-to-end port, WebKit's remote inspector listens there unless WebDriver already
    // named its own port. Set before any thread exists: setenv is not thread-safe.
    auto const debug_port = remote_debug_port_from_environment();
    if (debug_port && std::getenv("WEBKIT_INSPECTOR_SERVER") == nullptr) {
        ::setenv("WEBKIT_INSPECTOR_SERVER", fmt::format("127.0.0.1:{}", *debug_port).c_str(), 0);
    }

    // WebKit's web process paints the page on two GPU threads by default, each with a GL context and
    // caches of its own: under a software renderer about 40 MiB of the idle signed-in window. One
    // painting thread keeps one set. WebKit's processes start later with this environment; a value
    // the user set is kept.
    ::setenv("WEBKIT_SKIA_GPU_PAINTING_THREADS", "1", 0);
    // Every child started later inherits these.
    ::setenv("TAVRO_HOST", "tavro-desktop", 1);
    ::setenv("TAVRO_DESKTOP", "1", 1);
    // 12. The browser-automation MCP command, for the same children; setenv, so here too.
    export_browser_automation_command();

    auto paths = AppPaths::from_environment();
    if (!paths) return stop_start_up(fmt::format("Tavro cannot start: {}", paths.error().message));

    // 1. The shell's builder: what the steps below gather, the shell is built from at step 7.
    std::optional<StoreFiles> stores;
    LaunchForwarder launches(arguments);

    // 2. ValidationControlState comes first of all shared state: registered below, first thing in
    // the registry, which is made once the run-time exists.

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
    // 3.6 Self-update, first part: a swap that a crash cut short is settled before anything
    // reads Resources/, so this run sees one whole version.
    if (started_from) {
        auto settled = maintenance::settle_interrupted_swap(
            {.install_dir = started_from->parent_path(), .executable_name = started_from->filename().string()});
        if (!settled) {
            desktop_log().error("[Updater] {}", settled.error().message);
        } else if (*settled) {
            desktop_log().info("[Updater] Settled an interrupted update swap");
        }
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
    if (auto registered = states.put(std::make_shared<ValidationControlState>()); !registered) {
        return stop_start_up(fmt::format("building the application failed: {}", registered.error().message));
    }
    if (auto registered = register_startup_state(app); !registered) {
        return stop_start_up(fmt::format("building the application failed: {}", registered.error().message));
    }
    if (auto registered = states.put<UrlOpener>(std::make_shared<GioUrlOpener>()); !registered) {
        return stop_start_up(fmt::format("building the application failed: {}", registered.error().message));
    }
    if (auto registered = states.put(std::make_shared<files::FolderWatch>()); !registered) {
        return stop_start_up(fmt::format("building the application failed: {}", registered.error().message));
    }
    if (auto registered = states.put<FileOpener>(std::make_shared<GioFileOpener>(std::make_shared<GioUrlOpener>()));
        !registered) {
        return stop_start_up(fmt::format("building the application failed: {}", registered.error().message));
    }
    // Before the first window, so that the page's recording indicator always finds it.
    auto tray = std::make_shared<TraySlot>();
    if (auto registered = states.put<TrayIndicator>(tray); !registered) {
        return stop_start_up(fmt::format("building the application failed: {}", registered.error().message));
    }
    // Before the first window: a theme the page sends before the shell attaches is kept for it.
    auto window_theme = std::make_shared<WindowThemeSlot>();
    if (auto registered = states.put(window_theme); !registered) {
        return stop_start_up(fmt::format("building the application failed: {}", registered.error().message));
    }
    // Nothing works without the database; a file that cannot be opened is left for the user. It
    // opens before any window exists, so its retries freeze nothing on screen.
    if (auto opened = open_database(app); !opened) {
        desktop_log().error("[Database] startup failed: {}", opened.error().message);
        log::flush();
        if (gtk_init_check(nullptr, nullptr)) {
            DesktopShell::show_error_dialog(std::string(kDatabaseFailureTitle),
                                            database_failure_text(opened.error().message));
        }
        return 1;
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
    // Outlives the shell, so no task the shell still holds reaches it gone.
    ToolkitTheme toolkit_theme;
    auto shell = DesktopShell::create(ShellSetup{&context, &*paths, runtime->get(), &dispatcher, automation}, events);
    if (!shell) {
        return stop_start_up(fmt::format("building the application failed: {}", shell.error().message));
    }
    launches.attach(shell->get());
    auto* running = shell->get();
    window_theme->attach([running, &toolkit_theme](WindowTheme theme) {
        running->post([&toolkit_theme, theme] { toolkit_theme.apply(theme); });
    });
    running->on_focus_lost([&app] { checkpoint_on_focus_loss(app); });
    running->on_main_load_started([&app] { handle_main_view_load_started(app); });
    running->on_menu_item([&app](std::string_view id) { handle_menu_item(id, app.events()); });
    auto deep_links = events.listen(std::string(kDeepLinkEvent), [&app, running](nlohmann::json const& payload) {
        handle_open_urls(payload, app.events(),
                         [running] { running->post([running] { running->focus_window("main"); }); });
    });
    auto oauth_listener = oauth::start_oauth_callback_server(
        app, oauth::PortChoice::Configured, [running] { running->post([running] { running->focus_window("main"); }); });
    running->post([running, &context, &app, &tray, &launches] {
        if (auto set_up = run_setup_hook(SetupHook{*running, context, app, *tray}); !set_up) {
            desktop_log().error("Failed to setup app: {}", set_up.error().message);
            running->exit(1);
            return;
        }
        launches.open(context.configuration.plugins.deep_link.desktop_schemes, app.events());
    });
    int const status = running->run();
    bool const restart = running->restart_requested();

    // Nothing may reach the shell or the shared state once they start going away.
    stop_sign_ins_for_exit();
    dispatcher.stop();
    launches.close();
    deep_links.reset();
    running->on_focus_lost({});
    running->on_main_load_started({});
    running->on_menu_item({});
    tray->reset();
    window_theme->attach({});
    instance.reset();
    oauth_listener.reset();
    kill_provider_runtime_for_exit(app);
    if (auto watch = app.states().get<files::FolderWatch>()) (*watch)->stop_for_exit();
    shut_down_database(app);
    (*runtime)->stop();
    shell->reset();
    log::flush();
    if (restart)
        relaunch(without_deep_links(arguments, context.configuration.plugins.deep_link.desktop_schemes), started_from);
    return status;
}

}  // namespace tavro::shell
