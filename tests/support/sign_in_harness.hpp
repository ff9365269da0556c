#pragma once
// The sign-in commands through the real dispatcher, with a recording opener registered as the
// shell's UrlOpener, a recording emitter and a private home; plus a blocking loopback HTTP
// exchange for playing the browser.
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/oauth_callback_server.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "support/recording_emitter.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::test {

// Sends `request` in one write to 127.0.0.1:`port` and reads until the server closes (10 s
// read limit, so a broken server fails the test instead of hanging it). nullopt when the
// connection fails or nothing came back.
std::optional<std::string> loopback_exchange(std::uint16_t port, std::string const& request);

// Opens a connection and keeps it, sending `bytes` (possibly nothing); closed on destruction.
class IdleConnection {
public:
    IdleConnection(std::uint16_t port, std::string const& bytes = {});
    ~IdleConnection();
    IdleConnection(IdleConnection const&) = delete;
    IdleConnection& operator=(IdleConnection const&) = delete;
    bool connected() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Listener options for `port` (0: a free one), the rest left at their defaults.
inline oauth::CallbackServerOptions listener_options(std::uint16_t port) {
    oauth::CallbackServerOptions options;
    options.port = port;
    return options;
}

class SignInHarness {
public:
    SignInHarness();
    ~SignInHarness();

    AppHandle& app() { return m_app; }
    RecordingOpener& opener() { return *m_opener; }
    RecordingEmitter& events() { return m_events; }
    std::future<CommandAnswer> start(std::string name, nlohmann::json const& arguments) {
        return m_caller->start(std::move(name), arguments);
    }
    // The resolved value, or the rejection text prefixed with "error: ".
    nlohmann::json answer(std::string name, nlohmann::json const& arguments = nlohmann::json::object());

private:
    TempAppData m_home;
    std::unique_ptr<Runtime> m_runtime;
    StateRegistry m_states;
    RecordingEmitter m_events;
    std::shared_ptr<RecordingOpener> m_opener = std::make_shared<RecordingOpener>();
    AppHandle m_app;
    std::unique_ptr<CommandDispatcher> m_dispatcher;
    std::unique_ptr<HeadlessCaller> m_caller;
};

}  // namespace tavro::test
