#pragma once
// D-Bus for tests that must not meet each other or the user's session: a dbus-daemon of the test's
// own (nothing on it, nothing started on demand), a peer that owns a name there and answers one
// interface's methods, and a loop turner for the test thread's main context.
//
//   auto bus = test::PrivateBus::start();
//   test::BusPeer server(bus->address(), "org.example.Thing", "/org/example/Thing", kXml,
//                        [](std::string const& method, GVariant* parameters) -> GVariant* { ... });
//   test::run_until(context, [&] { return answer.has_value(); });
#include <functional>
#include <memory>
#include <string>

#include <gio/gio.h>

namespace tavro::test {

class PrivateBus {
public:
    // nullptr when the daemon could not start.
    static std::unique_ptr<PrivateBus> start();
    ~PrivateBus();
    PrivateBus(PrivateBus const&) = delete;
    PrivateBus& operator=(PrivateBus const&) = delete;

    std::string const& address() const { return m_address; }

private:
    PrivateBus() = default;
    pid_t m_pid = -1;
    std::string m_folder;
    std::string m_address;
};

// Answers in the main context that is the thread default when it is made. The handler's reply
// is consumed; a nullptr reply answers a D-Bus error.
class BusPeer {
public:
    using Handler = std::function<GVariant*(std::string const& method, GVariant* parameters)>;

    BusPeer(std::string const& address, char const* name, char const* path, char const* interface_xml, Handler handler);
    ~BusPeer();
    BusPeer(BusPeer const&) = delete;
    BusPeer& operator=(BusPeer const&) = delete;

    // Registered and the name's owner: the name is taken before the constructor returns.
    bool ready() const { return m_registration != 0 && m_owns_name; }

private:
    static void on_method(GDBusConnection*, char const*, char const*, char const*, char const* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

    Handler m_handler;
    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    guint m_registration = 0;
    bool m_owns_name = false;
};

// Turns `context` until `done` holds or 20 s have passed; false on the time-out, so a test fails
// instead of hanging.
bool run_until(GMainContext* context, std::function<bool()> const& done);

}  // namespace tavro::test
