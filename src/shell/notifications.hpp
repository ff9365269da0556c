#pragma once
// Desktop notifications through the freedesktop notification server
// (org.freedesktop.Notifications on the session bus), spoken to with GDBus directly. No GTK here.
//
// Every call is asynchronous and answers once, in the thread-default GLib main context of the
// thread that made it (the GTK main loop, for the shell's plug-in handlers), so the caller's
// thread never waits for the bus.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::shell {

// A Linux desktop asks nobody: notifications may be shown exactly when a notification server
// answers on the session bus.
enum class NotificationPermission { Granted, Denied };

// "granted" or "denied", as the page reads a permission state.
std::string_view notification_permission_name(NotificationPermission permission);

struct DesktopNotification {
    std::string title;
    std::string body;
    std::string icon;               // an icon name or a file path; empty for the application's own
    std::uint32_t replaces_id = 0;  // the page's id; 0 lets the server pick one
};

// The page's notify arguments: {"options": {"title", "body"?, "icon"?, "id"?}} (or "options" as
// the title alone). Fails with "invalid args `options` for command plugin:notification|notify"
// when the title is missing or a field has the wrong type; other option fields are ignored.
Result<DesktopNotification> read_notify_args(nlohmann::json const& args);

// Both calls go to the desktop's session bus, or to the bus at `bus_address` (a D-Bus address
// such as "unix:path=/run/bus") when one is given.

// Granted when a notification server answers GetServerInformation, Denied when none does (no
// bus, no owner of the name, an error answer).
void query_notification_permission(std::function<void(NotificationPermission)> done, std::string bus_address = {});

// Shows `notification` with the application name "Tavro". Answers the server's id for it, or an
// Unavailable error carrying the bus's message when no server took it.
void send_notification(DesktopNotification const& notification, std::function<void(Result<std::uint32_t>)> done,
                       std::string bus_address = {});

}  // namespace tavro::shell
