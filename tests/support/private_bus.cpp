/*
 * Runs a dbus-daemon as a child process with its own folder and configuration, and puts a GDBus
 * peer on it that passes method calls to a test's handler. The daemon's address comes back through
 * a pipe and is what peers and clients connect to. Calls to the peer are answered only while its
 * main context is turned, which run_until does up to a deadline.
 */
#include "support/private_bus.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace tavro::test {

std::unique_ptr<PrivateBus> PrivateBus::start() {
    // Made first, so that every early return below lets the destructor remove the folder and stop
    // the child.
    auto bus = std::unique_ptr<PrivateBus>(new PrivateBus());
    std::string folder = (std::filesystem::temp_directory_path() / "tavro-bus.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so folder holds the real name afterwards.
    if (::mkdtemp(folder.data()) == nullptr) return nullptr;
    bus->m_folder = folder;
    auto const config = std::filesystem::path(folder) / "bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << folder
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return nullptr;
    bus->m_pid = ::fork();
    if (bus->m_pid == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::close(pipe_ends[0]);
        // The daemon prints its address to stdout, now the pipe. --nofork keeps it under the pid
        // that the destructor signals. execlp returns only on failure, and _exit then skips the
        // parent's exit handlers.
        auto const option = "--config-file=" + config.string();
        ::execlp("dbus-daemon", "dbus-daemon", option.c_str(), "--nofork", "--print-address", nullptr);
        ::_exit(127);
    }
    ::close(pipe_ends[1]);
    // Blocks until the daemon prints its address line. If it exits first, read sees the end of the
    // pipe, because the parent has closed its own write end, and the empty address gives nullptr.
    char c = 0;
    while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n')
        bus->m_address.push_back(c);
    ::close(pipe_ends[0]);
    if (bus->m_address.empty()) return nullptr;
    return bus;
}

PrivateBus::~PrivateBus() {
    // m_pid is -1 until a fork succeeds, and kill with -1 would signal every process the user may
    // signal. Waiting reaps the child before its folder is removed.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
}

BusPeer::BusPeer(std::string const& address, char const* name, char const* path, char const* interface_xml,
                 Handler handler)
    : m_handler(std::move(handler)) {
    // A failed step leaves the members at their defaults, so ready() stays false instead of the
    // constructor throwing.
    g_autoptr(GError) error = nullptr;
    m_connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_connection == nullptr) return;
    m_node = g_dbus_node_info_new_for_xml(interface_xml, &error);
    if (m_node == nullptr) return;
    static GDBusInterfaceVTable const vtable{&BusPeer::on_method, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever sees the name also finds
    // the object.
    m_registration =
        g_dbus_connection_register_object(m_connection, path, m_node->interfaces[0], &vtable, this, nullptr, &error);
    // Taken before the test goes on, so the client never races the name's arrival.
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &error);
    guint32 answer = 0;
    if (owned != nullptr) g_variant_get(owned, "(u)", &answer);
    // 1 means this connection became the primary owner. If another peer holds the name, the
    // no-queue flag makes the answer 3, and ready() is false.
    m_owns_name = answer == 1;
}

BusPeer::~BusPeer() {
    // Unregistered first, as the registration carries a raw pointer to this peer.
    if (m_registration != 0) g_dbus_connection_unregister_object(m_connection, m_registration);
    if (m_node != nullptr) g_dbus_node_info_unref(m_node);
    if (m_connection != nullptr) {
        g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
        g_object_unref(m_connection);
    }
}

void BusPeer::on_method(GDBusConnection*, char const*, char const*, char const*, char const* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* peer = static_cast<BusPeer*>(data);
    // The reply must be a tuple, as GDBus requires, even for a single value. Either branch
    // finishes the invocation, so the caller is never left waiting.
    if (auto* reply = peer->m_handler(method, parameters); reply != nullptr) {
        g_dbus_method_invocation_return_value(invocation, reply);
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the test server refused");
    }
}

bool run_until(GMainContext* context, std::function<bool()> const& done) {
    bool expired = false;
    // Each iteration below blocks until something happens, so this timer also serves to wake the
    // loop when nothing else does.
    auto* guard = g_timeout_source_new_seconds(20);
    g_source_set_callback(
        guard,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(guard, context);
    while (!done() && !expired)
        g_main_context_iteration(context, TRUE);
    // The callback points at the local expired, so the source must leave the context before this
    // function returns. Destroying it again after it has fired does nothing.
    g_source_destroy(guard);
    g_source_unref(guard);
    return !expired;
}

}  // namespace tavro::test
