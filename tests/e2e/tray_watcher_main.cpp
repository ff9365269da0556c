// A StatusNotifier watcher for the end-to-end tests: the part of a desktop's panel that tray icons
// register with, on the test's private session bus, and the panel's view of them over D-Bus.
//
//   tavro_e2e_tray_watcher serve          owns org.kde.StatusNotifierWatcher and says it hosts the
//                                         icons; prints "ready" once the name is owned; runs
//                                         until SIGTERM or SIGINT
//   tavro_e2e_tray_watcher inspect        prints the registered icons as JSON: [{item, id, title,
//                                         label, status, iconName, iconThemePath,
//                                         menu: [{id, type, label, enabled}]}]
//   tavro_e2e_tray_watcher click LABEL    clicks the menu item of that label of the first icon, as
//                                         a panel does when the user chooses it
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// These names serve both halves of the program: serve exports the object under them, and inspect
// and click address their calls to them. kWatcherXml spells the interface name out again, so the
// two have to change together.
constexpr char const* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr char const* kWatcherPath = "/StatusNotifierWatcher";
constexpr char const* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr char const* kItemInterface = "org.kde.StatusNotifierItem";
constexpr char const* kMenuInterface = "com.canonical.dbusmenu";
// Applies to each call separately, so an icon with a menu can take up to two of these waits, one
// for its properties and one for its layout.
constexpr int kCallTimeoutMs = 5000;

// GDBus checks incoming calls against this description before it runs a handler. on_method and
// on_get_property therefore see only the members declared here, with arguments of the declared
// types, and need no branch for unknown names.
constexpr char const* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes ownership of the error and frees it, so callers must not touch it afterwards. A null error
// is allowed and prints "unknown error". The return value is always 1, which lets callers on the
// inspect and click path return it directly as the exit status. The precision in the format is
// needed because a string_view need not end in a null byte.
int fail_with(std::string_view what, GError* error) {
    std::fprintf(stderr, "tray watcher: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return 1;
}

// ---- serve ----

struct Watcher {
    // State shared by all the serve callbacks. They run from the one main loop that serve starts,
    // one after another, so the vectors need no lock. The object lives on serve's stack and its
    // address is the callbacks' user data.
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::vector<std::string> items;  // "{bus name}{object path}"
    // One watch id per registration, kept until serve releases them after the loop ends.
    std::vector<guint> item_watches;
};

// The null destination broadcasts the signal to every subscriber. A floating variant passed as
// arguments is consumed by the call, and null stands for a signal without arguments.
void emit(Watcher& watcher, char const* signal, GVariant* arguments) {
    g_dbus_connection_emit_signal(watcher.bus, nullptr, kWatcherPath, kWatcherInterface, signal, arguments, nullptr);
}

// Runs when the owner of a watched name leaves the bus, and also if the name had no owner when the
// watch began. An icon whose process exits without a word is therefore still dropped from the
// list.
void on_item_vanished(GDBusConnection*, char const* name, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    std::string const prefix(name);
    std::erase_if(watcher.items, [&](std::string const& item) {
        // The slash keeps one name from matching a longer one: ":1.4" must not remove
        // ":1.42/StatusNotifierItem". One name may own several items, and all of them go.
        if (!item.starts_with(prefix + "/")) return false;
        emit(watcher, "StatusNotifierItemUnregistered", g_variant_new("(s)", item.c_str()));
        return true;
    });
}

// Handles both declared methods. Each takes a single string, so the argument can be unpacked
// before the method is known; the pointer borrows from parameters and is valid only during this
// call.
void on_method(GDBusConnection*, char const* sender, char const*, char const*, char const* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    char const* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
        // Ayatana's indicators send their object path; others send a bus name.
        std::string const item =
            service[0] == '/' ? std::string(sender) + service : std::string(service) + "/StatusNotifierItem";
        watcher.items.push_back(item);
        // A bus name cannot contain a slash, so the first one ends it. Sender ":1.42" registering
        // "/org/demo/icon" gives the item ":1.42/org/demo/icon" and the owner ":1.42"; registering
        // "org.demo.Icon" gives "org.demo.Icon/StatusNotifierItem" and the owner "org.demo.Icon".
        std::string const owner = item.substr(0, item.find('/'));
        watcher.item_watches.push_back(g_bus_watch_name_on_connection(
            watcher.bus, owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, &on_item_vanished, &watcher, nullptr));
        emit(watcher, "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()));
    } else {
        emit(watcher, "StatusNotifierHostRegistered", nullptr);
    }
    // Neither method has an output argument, so a null value sends the empty reply that the caller
    // is waiting for.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, char const*, char const*, char const*, char const* property, GError**,
                          gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    std::string_view const name(property);
    // No separate host has to register first: icons are told from the start that something
    // displays them.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // The only declared property left is the list of registered items. With no icons the builder
    // still yields a valid empty string array, because its type is given up front.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (auto const& item : watcher.items)
        g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
}

// GDBus calls this once connected but before it requests the name. Exporting the object here means
// that whoever sees the name owned can already call the watcher.
void on_bus_acquired(GDBusConnection* bus, char const*, gpointer data) {
    auto& watcher = *static_cast<Watcher*>(data);
    watcher.bus = bus;
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    if (node == nullptr) {
        fail_with("bad interface description", error);
        g_main_loop_quit(watcher.loop);
        return;
    }
    // The empty third slot is the property setter; every property is declared read-only.
    static GDBusInterfaceVTable const vtable{&on_method, &on_get_property, nullptr, {}};
    if (g_dbus_connection_register_object(bus, kWatcherPath, node->interfaces[0], &vtable, &watcher, nullptr, &error) ==
        0) {
        fail_with("cannot export the watcher", error);
        g_main_loop_quit(watcher.loop);
    }
    // The registration holds its own reference to the interface description, so the node can be
    // released here.
    g_dbus_node_info_unref(node);
}

// A test waits for this line before it starts the application. Output to a pipe is buffered in
// blocks, so without the flush the line would stay in the buffer while the loop runs.
void on_name_acquired(GDBusConnection*, char const*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

// Also called when the session bus cannot be reached at all, so the loop ends in that case too
// instead of waiting for ever.
void on_name_lost(GDBusConnection*, char const*, gpointer data) {
    std::fprintf(stderr, "tray watcher: the name %s is taken or the bus is gone\n", kWatcherName);
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
}

// GLib delivers the signal through the main loop, not in signal context, so ordinary GLib calls
// are allowed here.
gboolean on_stop_signal(gpointer data) {
    g_main_loop_quit(static_cast<Watcher*>(data)->loop);
    return G_SOURCE_REMOVE;
}

int serve() {
    Watcher watcher;
    watcher.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, &on_stop_signal, &watcher);
    g_unix_signal_add(SIGINT, &on_stop_signal, &watcher);
    // Without queueing, a name that already has an owner is reported through on_name_lost at once;
    // otherwise the process would wait silently for the other owner to leave.
    guint const owner = g_bus_own_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                       &on_bus_acquired, &on_name_acquired, &on_name_lost, &watcher, nullptr);
    g_main_loop_run(watcher.loop);
    // The watches and the name hold a pointer to the local watcher, so they are released before it
    // goes out of scope.
    for (guint watch : watcher.item_watches)
        g_bus_unwatch_name(watch);
    g_bus_unown_name(owner);
    g_main_loop_unref(watcher.loop);
    return 0;
}

// ---- inspect and click ----

GVariant* call(GDBusConnection* bus, std::string const& name, std::string const& path, char const* interface,
               char const* method, GVariant* arguments, char const* reply_type, GError** error) {
    // Blocks until the reply, an error or the timeout. Null means failure with error set;
    // otherwise the caller owns the reply. A reply of another type than reply_type counts as a
    // failure, which is why callers can unpack without checking; a null reply_type accepts any
    // reply.
    return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, arguments,
                                       reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error);
}

// Returns nullopt if the call fails, and an empty vector if the watcher answers that no icon is
// registered.
std::optional<std::vector<std::string>> registered_items(GDBusConnection* bus, GError** error) {
    GVariant* reply = call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherInterface, "RegisteredStatusNotifierItems"), "(v)", error);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::vector<std::string> items;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    char const* item = nullptr;
    // The strings borrow from value, so they are copied into the vector before it is released.
    while (g_variant_iter_next(&iter, "&s", &item))
        items.emplace_back(item);
    g_variant_unref(value);
    g_variant_unref(reply);
    return items;
}

// A lookup fails when the stored type differs from the one asked for, so object paths such as the
// menu's need the second attempt. A missing key, or one of any other type, gives an empty string.
std::string text_of(GVariant* properties, char const* key) {
    char const* value = nullptr;
    if (g_variant_lookup(properties, key, "&s", &value)) return value;
    if (g_variant_lookup(properties, key, "&o", &value)) return value;
    return {};
}

// The defaults matter: dbusmenu leaves out properties that have their default value, so an entry
// without "enabled" is an enabled one.
struct MenuEntry {
    int id = 0;
    std::string type;  // "standard" or "separator"
    std::string label;
    bool enabled = true;
};

// The top level of a dbusmenu layout: (id, properties, children), each child a variant of the same.
std::vector<MenuEntry> menu_entries(GVariant* layout) {
    std::vector<MenuEntry> entries;
    GVariant* children = g_variant_get_child_value(layout, 2);
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* boxed = nullptr;
    // Each step returns a new reference, and the variant inside the box is another; both are
    // released at the end of the round.
    while ((boxed = g_variant_iter_next_value(&iter)) != nullptr) {
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry entry;
        GVariant* properties = nullptr;
        g_variant_get_child(child, 0, "i", &entry.id);
        properties = g_variant_get_child_value(child, 1);
        char const* text = nullptr;
        entry.type = g_variant_lookup(properties, "type", "&s", &text) ? text : "standard";
        if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
        gboolean enabled = TRUE;
        if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
        gboolean visible = TRUE;
        // A missing "visible" means shown. Hidden entries are dropped here, so they neither appear
        // in the inspect output nor can be found by click.
        bool const shown = !g_variant_lookup(properties, "visible", "b", &visible) || visible != FALSE;
        if (shown) entries.push_back(std::move(entry));
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    return entries;
}

// What inspect prints, in description, together with what click needs to reach the menu again: the
// bus name, the menu's path and the entry ids.
struct Icon {
    std::string item;
    std::string bus_name;
    nlohmann::json description;
    std::string menu_path;
    std::vector<MenuEntry> menu;
};

// Splits an item the way on_method joined it, then makes up to two calls to the icon's process. If
// either fails the result is nullopt with error set, never a half-filled icon.
std::optional<Icon> read_icon(GDBusConnection* bus, std::string const& item, GError** error) {
    Icon icon;
    icon.item = item;
    auto const slash = item.find('/');
    icon.bus_name = item.substr(0, slash);
    // An entry without a slash is taken as a bare bus name with the customary object path; substr
    // with npos above then keeps the whole string as the name.
    std::string const path = slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
    GVariant* reply = call(bus, icon.bus_name, path, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", kItemInterface), "(a{sv})", error);
    if (reply == nullptr) return std::nullopt;
    GVariant* properties = g_variant_get_child_value(reply, 0);
    icon.menu_path = text_of(properties, "Menu");
    icon.description = {
        {"item", item},
        {"id", text_of(properties, "Id")},
        {"title", text_of(properties, "Title")},
        {"label", text_of(properties, "XAyatanaLabel")},
        {"status", text_of(properties, "Status")},
        {"iconName", text_of(properties, "IconName")},
        {"iconThemePath", text_of(properties, "IconThemePath")},
    };
    g_variant_unref(properties);
    g_variant_unref(reply);
    if (!icon.menu_path.empty()) {
        // Asks for the layout from the root, id 0, to unlimited depth, -1; the empty name list
        // requests all properties. The reply is a revision number followed by the layout, hence
        // child 1 below.
        GVariant* layout_reply =
            call(bus, icon.bus_name, icon.menu_path, kMenuInterface, "GetLayout",
                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", error);
        if (layout_reply == nullptr) return std::nullopt;
        GVariant* layout = g_variant_get_child_value(layout_reply, 1);
        icon.menu = menu_entries(layout);
        g_variant_unref(layout);
        g_variant_unref(layout_reply);
    }
    // Starting from an explicit array makes an icon without a menu show "menu": [] and not null.
    auto menu = nlohmann::json::array();
    for (auto const& entry : icon.menu)
        menu.push_back({{"id", entry.id}, {"type", entry.type}, {"label", entry.label}, {"enabled", entry.enabled}});
    icon.description["menu"] = std::move(menu);
    return icon;
}

// Both modes first read every registered icon, in order of registration, and differ only in what
// they do with the result. An empty click_label means inspect.
int inspect_or_click(std::optional<std::string> click_label) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return fail_with("no session bus", error);
    auto items = registered_items(bus, &error);
    if (!items) return fail_with("cannot ask the watcher", error);
    auto icons = nlohmann::json::array();
    std::optional<Icon> first;
    for (auto const& item : *items) {
        auto icon = read_icon(bus, item, &error);
        if (!icon) return fail_with("cannot read " + item, error);
        icons.push_back(icon->description);
        // The description was copied into the array just before, so moving the icon away here
        // loses nothing.
        if (!first) first = std::move(icon);
    }
    if (!click_label) {
        std::printf("%s\n", icons.dump().c_str());
        g_object_unref(bus);
        return 0;
    }
    if (!first) return fail_with("no icon to click", nullptr);
    for (auto const& entry : first->menu) {
        // The label must match exactly, byte for byte, and if several entries share it the first
        // in menu order is clicked.
        if (entry.label != *click_label) continue;
        // Sends the "clicked" event with a dummy integer as its data and 0 as its timestamp. The
        // call waits for the reply, so "clicked" is printed only after the application has
        // answered.
        GVariant* reply =
            call(bus, first->bus_name, first->menu_path, kMenuInterface, "Event",
                 g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr, &error);
        if (reply == nullptr) return fail_with("cannot click " + *click_label, error);
        g_variant_unref(reply);
        g_object_unref(bus);
        std::printf("clicked\n");
        return 0;
    }
    return fail_with("no menu item " + *click_label, nullptr);
}

}  // namespace

// Each mode demands its exact argument count, so "click" without a label falls through to the
// usage text. Status 2 marks wrong usage, apart from the 1 that fail_with returns.
int main(int argc, char** argv) {
    std::string_view const mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 2) return serve();
    if (mode == "inspect" && argc == 2) return inspect_or_click(std::nullopt);
    if (mode == "click" && argc == 3) return inspect_or_click(std::string(argv[2]));
    std::fprintf(stderr, "usage: %s serve | inspect | click LABEL\n", argv[0]);
    return 2;
}
