/*
 * Offers a tray entry once the session bus confirms that something will show it. Tray::create
 * saves the default window icon to disk, then a heap-allocated Request travels through on_bus and
 * on_reply, and make builds the menu and indicator last. Each asynchronous step passes the Request
 * on as a raw pointer, and the callback takes ownership again at once. Failures reach `done` as an
 * error, while cancellation ends the chain silently. Menu entries point into Impl::actions, so
 * Impl has to stay at one address while the menu lives.
 */
#include "shell/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include <fmt/format.h>

namespace tavro::shell {

namespace {

constexpr char const* kWatcherName = "org.kde.StatusNotifierWatcher";

// Takes over `error` and frees it, so the caller must not touch it again; null is accepted and
// gives "unknown error".
std::string error_text(GError* error) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

Result<std::filesystem::path> write_default_icon(std::filesystem::path const& folder) {
    GList* icons = gtk_window_get_default_icon_list();
    if (icons == nullptr) return fail("the application has no default window icon", ErrorKind::NotFound);
    auto* icon = static_cast<GdkPixbuf*>(icons->data);
    // A folder that cannot be made is not reported here; the save below then fails and gives its
    // own message.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto path = folder / fmt::format("{}.png", kTrayId);
    GError* error = nullptr;
    gboolean const saved = gdk_pixbuf_save(icon, path.c_str(), "png", &error, nullptr);
    // The list cells belong to the caller but the pixbufs do not, so just the cells are freed.
    g_list_free(icons);
    if (!saved) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        return fail(fmt::format("cannot write the tray icon: {}", message), ErrorKind::Io);
    }
    return path;
}

}  // namespace

struct Tray::Impl {
    TrayActions actions;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;

    ~Impl() {
        if (indicator != nullptr) g_object_unref(indicator);
        if (menu != nullptr) g_object_unref(menu);
    }

    // An action left empty makes its entry do nothing; calling an empty std::function would throw.
    static void run(GtkMenuItem*, gpointer data) {
        auto* action = static_cast<std::function<void()>*>(data);
        if (*action) (*action)();
    }

    // The signal keeps `action` as a bare pointer, so it must outlive the menu. Callers pass
    // members of the heap-allocated Impl, whose address stays the same when its unique_ptr moves.
    void add_item(char const* label, std::function<void()>* action) {
        GtkWidget* item = gtk_menu_item_new_with_label(label);
        g_signal_connect(item, "activate", G_CALLBACK(&Impl::run), action);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }

    void add_separator() { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }
};

Tray::Tray(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Tray::~Tray() = default;

// What the bus round trip carries from the request to the answer.
struct Tray::Request {
    TrayActions actions;
    std::filesystem::path icon;
    GCancellable* cancellable = nullptr;
    std::function<void(Result<std::unique_ptr<Tray>>)> done;

    ~Request() { g_object_unref(cancellable); }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
            // On cancellation the request is freed without calling `done`, so whatever `done`
            // captured may already be gone.
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_clear_error(&error);
            request->done(
                fail(fmt::format("no session bus for a tray host: {}", error_text(error)), ErrorKind::Unavailable));
            return;
        }
        // Read before the call, since release() in the same argument list may run first and leave
        // `request` null.
        GCancellable* cancellable = request->cancellable;
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                               G_DBUS_CALL_FLAGS_NONE, 2000, cancellable, &Request::on_reply, request.release());
        // The pending call holds its own reference to the connection.
        g_object_unref(bus);
    }

    static void on_reply(GObject* bus, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (reply == nullptr) {
            if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_clear_error(&error);
            request->done(fail(fmt::format("cannot ask the session bus for a tray host: {}", error_text(error)),
                               ErrorKind::Unavailable));
            return;
        }
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (!owned) {
            request->done(
                fail(fmt::format("no tray host ({}) on the session bus", kWatcherName), ErrorKind::Unavailable));
            return;
        }
        request->done(make(std::move(request->actions), request->icon));
    }
};

void Tray::create(TrayActions actions, std::filesystem::path const& icon_folder, GCancellable* cancellable,
                  std::function<void(Result<std::unique_ptr<Tray>>)> done) {
    auto icon = write_default_icon(icon_folder);
    // Here `done` runs before create returns; on the other paths it runs later, from the main
    // loop.
    if (!icon) return done(fail(std::move(icon.error())));
    auto request = std::make_unique<Request>();
    request->actions = std::move(actions);
    request->icon = std::move(*icon);
    request->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    request->done = std::move(done);
    g_bus_get(G_BUS_TYPE_SESSION, cancellable, &Request::on_bus, request.release());
}

Result<std::unique_ptr<Tray>> Tray::make(TrayActions actions, std::filesystem::path const& icon) {
    auto impl = std::make_unique<Impl>();
    impl->actions = std::move(actions);
    impl->menu = gtk_menu_new();
    // A new menu has a floating reference; sinking it makes Impl an owner, which the unref in its
    // destructor relies on.
    g_object_ref_sink(impl->menu);
    impl->add_item("Show / Hide Tavro", &impl->actions.show_hide);
    impl->add_separator();
    impl->add_item("Start / Stop meeting capture", &impl->actions.toggle_capture);
    impl->add_separator();
    impl->add_item("Quit Tavro", &impl->actions.quit);
    gtk_widget_show_all(impl->menu);

    std::string const id(kTrayId);
    // "icons/tavro-tray.png" splits into the icon name "tavro-tray" and the search folder "icons".
    auto const icon_name = icon.stem().string();
    auto const icon_path = icon.parent_path().string();
    impl->indicator = app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_path.c_str());
    // Returning here drops Impl, whose destructor skips the null indicator and releases the menu.
    if (impl->indicator == nullptr) return fail("the tray indicator could not be made", ErrorKind::Unavailable);
    app_indicator_set_title(impl->indicator, "Tavro");
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    // An indicator starts out passive, which hosts do not show.
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

void Tray::set_recording(TrayRecording recording) {
    // Indicators have no tooltip of their own; the title is what hosts show on hover.
    bool const active = recording == TrayRecording::Active;
    app_indicator_set_title(m_impl->indicator, active ? "Tavro — recording" : "Tavro");
    app_indicator_set_label(m_impl->indicator, active ? "● Rec" : "", "");
}

}  // namespace tavro::shell
