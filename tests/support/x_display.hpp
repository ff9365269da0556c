#pragma once
// A private X display for the recording tests: Xvfb on a display number it picks itself
// (-displayfd), openbox as the window manager, and windows the test starts (xterm with a class and a
// title). Only the processes it started are ended, when it goes or on kill_server().
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

class XDisplay {
public:
    // Throws std::runtime_error when Xvfb or openbox does not come up.
    explicit XDisplay(std::string screen = "800x600x24");
    ~XDisplay();
    XDisplay(XDisplay const&) = delete;
    XDisplay& operator=(XDisplay const&) = delete;

    std::string const& name() const { return m_name; }  // ":N"

    // An xterm with this WM_CLASS class and title; returns its pid. The window is up (listed by the
    // window manager) when this returns.
    pid_t start_xterm(std::string const& klass, std::string const& title, std::string const& geometry = "40x10+40+50");
    // The client window of `pid`, once the window manager lists it.
    std::optional<std::uint32_t> window_of(pid_t pid, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

    // Runs a tool on this display (xsetroot, xdotool, xrandr) and answers its exit status.
    int run(std::vector<std::string> argv) const;

    // Ends one of the processes started here.
    void kill_process(pid_t pid);
    // Ends the X server (the window manager and the windows go with it).
    void kill_server();
    // Sends `signal` to the X server (SIGSTOP: a server that stops answering; SIGCONT: it answers again).
    void signal_server(int signal) const;

private:
    pid_t spawn(std::vector<std::string> const& argv) const;
    void wait_for_window_manager();

    std::string m_name;
    pid_t m_server = -1;
    std::vector<pid_t> m_children;
};

}  // namespace tavro::test
