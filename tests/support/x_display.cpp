/*
 * Starts an X server and a window manager as child processes, learns the display name through a
 * pipe, and then inspects the display over short-lived xcb connections. The constructor's order
 * matters: openbox cannot start before the name is known, and the window list cannot be relied on
 * before openbox has announced itself. Long-lived children go into one list, which the destructor
 * ends from the back, with the server last. The waits for the display, the window manager and a
 * window poll until a deadline.
 */
#include "support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

// Asks with SIGTERM, polls for up to 2 s (200 rounds of 10 ms), then kills. The SIGKILL also ends
// a process stopped by SIGSTOP, which would not act on the SIGTERM. Both paths reap the child, so
// no zombie stays.
void end_process(pid_t pid) {
    // kill() treats 0 and negative values as process groups or as every process it may signal, so
    // an unset pid of -1 must not get through.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::vector<std::string> environment_with(std::string const& display) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops the inherited DISPLAY, so that the child sees a single entry. The match is at the
        // start of the entry: WAYLAND_DISPLAY=... is kept.
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) out.emplace_back(*e);
    }
    out.push_back("DISPLAY=" + display);
    return out;
}

// Builds the null-terminated array that posix_spawnp expects. The pointers lead into the given
// strings, so the vector must stay alive and unchanged until the spawn has returned.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

XDisplay::XDisplay(std::string screen) {
    int fds[2];
    // Close-on-exec keeps both ends out of other children; the copy that dup2 makes as fd 3 does
    // not inherit the flag and so reaches the server.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end as fd 3 in the server, which writes its display number there.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With -noreset the server keeps its state when its last client disconnects, which matters
    // here because the checks below connect and disconnect repeatedly.
    std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    auto args = pointers(argv);
    int const spawned = ::posix_spawnp(&m_server, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    std::string number;
    pollfd in{fds[0], POLLIN, 0};
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    // The number may arrive in pieces, so only the newline marks it as complete: "9" then "9\n"
    // gives ":99". The 100 ms poll lets the deadline be checked while nothing arrives.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&in, 1, 100) <= 0) continue;
        char buffer[16];
        auto const n = ::read(fds[0], buffer, sizeof buffer);
        // With the parent's write end closed above, a server that exits early shows up as end of
        // file here, and the wait ends without using up the 20 s.
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        end_process(m_server);
        throw std::runtime_error("Xvfb did not report its display");
    }
    m_name = ":" + number.substr(0, number.find('\n'));
    m_children.push_back(spawn({"openbox", "--sm-disable"}));
    wait_for_window_manager();
}

XDisplay::~XDisplay() {
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it)
        end_process(*it);
    end_process(m_server);
}

// The caller owns the returned pid and must reap it: run() waits for it itself, the others put it
// in m_children.
pid_t XDisplay::spawn(std::vector<std::string> const& argv_in) const {
    auto argv = argv_in;
    auto args = pointers(argv);
    auto env = environment_with(m_name);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int const spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv_in.front());
    return pid;
}

int XDisplay::run(std::vector<std::string> argv) const {
    pid_t const pid = spawn(argv);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool that exits with 2 gives 2; one ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void XDisplay::wait_for_window_manager() {
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        xcb_connection_t* c = xcb_connect(m_name.c_str(), nullptr);
        bool ready = false;
        if (xcb_connection_has_error(c) == 0) {
            xcb_window_t const root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            char const name[] = "_NET_SUPPORTING_WM_CHECK";
            // The 1 asks for the atom only if it exists, so this check does not create it; until
            // someone has, the reply is XCB_ATOM_NONE and the loop goes on.
            auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
            if (atom != nullptr && atom->atom != XCB_ATOM_NONE) {
                auto* property =
                    xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
                // One window id is 4 bytes; an unset property has length 0.
                ready = property != nullptr && xcb_get_property_value_length(property) == 4;
                std::free(property);
            }
            std::free(atom);
        }
        // Needed after a failed connect too, since xcb_connect returns an object to release even
        // then.
        xcb_disconnect(c);
        if (ready) return;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("openbox did not come up");
}

// Looks again every 50 ms with a new connection. A wait of zero returns nothing without looking.
std::optional<std::uint32_t> XDisplay::window_of(pid_t pid, std::chrono::milliseconds wait) const {
    auto const deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        xcb_connection_t* c = xcb_connect(m_name.c_str(), nullptr);
        std::optional<std::uint32_t> found;
        if (xcb_connection_has_error(c) == 0) {
            xcb_window_t const root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            auto atom_of = [&](char const* name) {
                auto* r = xcb_intern_atom_reply(
                    c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
                xcb_atom_t a = r != nullptr ? r->atom : XCB_ATOM_NONE;
                std::free(r);
                return a;
            };
            xcb_atom_t const list = atom_of("_NET_CLIENT_LIST");
            xcb_atom_t const wm_pid = atom_of("_NET_WM_PID");
            auto* clients =
                xcb_get_property_reply(c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
            if (clients != nullptr) {
                auto const* ids = static_cast<xcb_window_t const*>(xcb_get_property_value(clients));
                // The length is in bytes and an id takes 4, so 12 bytes mean three windows.
                int const n = xcb_get_property_value_length(clients) / 4;
                for (int i = 0; i < n && !found; ++i) {
                    auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, ids[i], wm_pid, XCB_ATOM_CARDINAL, 0, 1),
                                                     nullptr);
                    // A window without a pid property has length 0 and is passed over before its
                    // value is read.
                    if (p != nullptr && xcb_get_property_value_length(p) == 4 &&
                        *static_cast<std::uint32_t const*>(xcb_get_property_value(p)) ==
                            static_cast<std::uint32_t>(pid))
                        found = ids[i];
                    std::free(p);
                }
                std::free(clients);
            }
        }
        xcb_disconnect(c);
        if (found) return found;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

pid_t XDisplay::start_xterm(std::string const& klass, std::string const& title, std::string const& geometry) {
    pid_t const pid = spawn({"xterm", "-class", klass, "-title", title, "-geometry", geometry, "-e", "sleep", "600"});
    // Listed before the wait, so the destructor still ends the xterm if its window never appears
    // and this throws.
    m_children.push_back(pid);
    if (!window_of(pid)) throw std::runtime_error("the xterm window did not appear");
    return pid;
}

void XDisplay::kill_process(pid_t pid) {
    // A pid that is not in the list is ignored, so a process this object did not start cannot be
    // ended here.
    auto it = std::find(m_children.begin(), m_children.end(), pid);
    if (it == m_children.end()) return;
    end_process(pid);
    m_children.erase(it);
}

void XDisplay::signal_server(int signal) const {
    if (m_server > 0) ::kill(m_server, signal);
}

void XDisplay::kill_server() {
    ::kill(m_server, SIGKILL);
    ::waitpid(m_server, nullptr, 0);
    // Tells the destructor and signal_server that there is no server left; the old pid may by now
    // belong to another process. The window manager and xterms stay in m_children to be reaped.
    m_server = -1;
}

}  // namespace tavro::test
