/*
 * Checks notification options coming from the page and talks to the desktop's notification server
 * over D-Bus. Both the permission query and the sending go through call_server, which gets a bus
 * connection, makes one method call and hands the reply or an error text to a handler. A
 * PendingCall carries the state between these steps; the callback that ends the exchange frees it,
 * so the handler runs once per call.
 */
#include "shell/notifications.hpp"
#include "shell/plugin_args.hpp"

#include <gio/gio.h>

#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"

namespace tavro::shell {

namespace {

constexpr char const* kBusName = "org.freedesktop.Notifications";
constexpr char const* kObjectPath = "/org/freedesktop/Notifications";
constexpr char const* kInterface = "org.freedesktop.Notifications";
constexpr char const* kApplicationName = "Tavro";
constexpr std::string_view kNotifyCommand = "plugin:notification|notify";
// The server keeps a notification up for as long as it likes.
constexpr gint32 kServerDefaultTimeout = -1;

Error invalid_options() { return invalid_plugin_args("options", kNotifyCommand); }

// The reply, or the bus's error text; the reply is borrowed for the call.
using ReplyHandler = std::function<void(GVariant* reply, std::string_view error)>;

// One method call of the notification server, alive from the bus request to the answer.
struct PendingCall {
    // Sinking the floating variant gives this object its own reference, so the arguments survive
    // the wait for the bus and are freed even when no bus is found.
    PendingCall(std::string address, char const* method_name, GVariant* arguments, GVariantType const* type,
                ReplyHandler handler)
        : bus_address(std::move(address)),
          method(method_name),
          parameters(arguments != nullptr ? g_variant_ref_sink(arguments) : nullptr),
          reply_type(type),
          done(std::move(handler)) {}
    ~PendingCall() {
        if (parameters != nullptr) g_variant_unref(parameters);
    }
    PendingCall(PendingCall const&) = delete;
    PendingCall& operator=(PendingCall const&) = delete;

    std::string bus_address;
    // Borrowed, like `reply_type`: both must outlive the answer, as the string literals and static
    // types passed in this file do.
    char const* method;
    GVariant* parameters;
    GVariantType const* reply_type;
    ReplyHandler done;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) return call->done(nullptr, error != nullptr ? error->message : "no answer");
    call->done(reply, {});
}

void on_notifications_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    g_autoptr(GError) error = nullptr;
    // The finish function must match the request that was started, so this repeats the test
    // call_server made on the address.
    g_autoptr(GDBusConnection) bus = call->bus_address.empty()
                                         ? g_bus_get_finish(result, &error)
                                         : g_dbus_connection_new_for_address_finish(result, &error);
    if (bus == nullptr) return call->done(nullptr, error != nullptr ? error->message : "no session bus");
    // From here on_reply owns the call. The bus call takes its own references to the connection
    // and the parameters, so dropping `bus` at the end of this function does not cut it short.
    auto* pending = call.release();
    g_dbus_connection_call(bus, kBusName, kObjectPath, kInterface, pending->method, pending->parameters,
                           pending->reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_reply, pending);
}

// The session bus connection is shared and made on first use; another bus gets a connection of
// the call's own, closed with its last reference after the answer. Both steps answer in the
// calling thread's main context.
void call_server(std::string bus_address, char const* method, GVariant* parameters, GVariantType const* reply_type,
                 ReplyHandler done) {
    auto* call = new PendingCall(std::move(bus_address), method, parameters, reply_type, std::move(done));
    if (call->bus_address.empty()) return g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_notifications_bus, call);
    g_dbus_connection_new_for_address(call->bus_address.c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, nullptr, &on_notifications_bus, call);
}

// Gives none for a key that is missing, null or not text, and sets `wrong_type` just for the last.
// The flag is never cleared here, so one flag can serve several lookups.
std::optional<std::string> optional_text(nlohmann::json const& options, char const* key, bool& wrong_type) {
    auto const found = options.find(key);
    if (found == options.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
        wrong_type = true;
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace

std::string_view notification_permission_name(NotificationPermission permission) {
    return permission == NotificationPermission::Granted ? "granted" : "denied";
}

// Accepts `options` either as plain text, which becomes the title, or as an object that needs a
// title and may add body, icon and id. An empty title passes; a missing or null one does not.
Result<DesktopNotification> read_notify_args(nlohmann::json const& args) {
    if (!args.is_object()) return fail(invalid_options());
    auto const options = args.find("options");
    if (options == args.end()) return fail(invalid_options());
    DesktopNotification notification;
    if (options->is_string()) {
        notification.title = options->get<std::string>();
        return notification;
    }
    if (!options->is_object()) return fail(invalid_options());
    bool wrong_type = false;
    auto title = optional_text(*options, "title", wrong_type);
    auto body = optional_text(*options, "body", wrong_type);
    auto icon = optional_text(*options, "icon", wrong_type);
    if (wrong_type || !title) return fail(invalid_options());
    notification.title = std::move(*title);
    notification.body = std::move(body).value_or("");
    notification.icon = std::move(icon).value_or("");
    // A missing or null id keeps the default. 7 passes, while -1, 2147483648 and 7.0 are refused.
    // An unsigned value too large for a signed 64-bit number turns negative in the conversion and
    // is refused too.
    if (auto const id = options->find("id"); id != options->end() && !id->is_null()) {
        // The page's ids are 32-bit signed numbers; the server's are unsigned, so only the
        // shared range passes.
        if (!id->is_number_integer() || id->get<std::int64_t>() < 0 ||
            id->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())
            return fail(invalid_options());
        notification.replaces_id = static_cast<std::uint32_t>(id->get<std::int64_t>());
    }
    return notification;
}

// Asks the server to describe itself as a probe: a reply of the expected type counts as granted, a
// failure of any kind as denied, with its text dropped.
void query_notification_permission(std::function<void(NotificationPermission)> done, std::string bus_address) {
    call_server(std::move(bus_address), "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                [done = std::move(done)](GVariant* reply, std::string_view) {
                    done(reply != nullptr ? NotificationPermission::Granted : NotificationPermission::Denied);
                });
}

// The texts are copied into the message before this returns, so `notification` need not outlive
// the call; `done` runs later.
void send_notification(DesktopNotification const& notification, std::function<void(Result<std::uint32_t>)> done,
                       std::string bus_address) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Lets the server show the application's icon and group its notifications.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(std::string(kAppIdentifier).c_str()));
    // g_variant_new consumes both builders, so neither is cleared here, and its result stays
    // floating until PendingCall sinks it.
    auto* parameters =
        g_variant_new("(susssasa{sv}i)", kApplicationName, notification.replaces_id, notification.icon.c_str(),
                      notification.title.c_str(), notification.body.c_str(), &actions, &hints, kServerDefaultTimeout);
    call_server(std::move(bus_address), "Notify", parameters, G_VARIANT_TYPE("(u)"),
                [done = std::move(done)](GVariant* reply, std::string_view error) {
                    if (reply == nullptr) {
                        return done(fail(ErrorKind::Unavailable,
                                         fmt::format("The notification could not be shown: {}", error)));
                    }
                    // The server's id for this notification; passed as `id` in later options, it
                    // asks the server to replace this one.
                    guint32 id = 0;
                    g_variant_get(reply, "(u)", &id);
                    done(id);
                });
}

}  // namespace tavro::shell
