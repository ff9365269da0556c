#include "phone_bridge/supervisor_requests.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent_threads/bridge_supervisor.hpp"
#include "agent_threads/relay_links.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "phone_bridge/line_reader.hpp"
#include "phone_bridge/phone_requests.hpp"
#include "phone_bridge/supervisor.hpp"

namespace tavro::phone_bridge {

namespace {

log::Logger& requests_log() {
    static log::Logger& logger = log::get("dadod_bridge");
    return logger;
}

// Writes all of `bytes` to a non-blocking pipe, waiting for room as long as it takes. A reader
// that closed its end gives EPIPE, not the signal.
Result<void> write_all_waiting(int fd, std::string_view bytes) {
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    Result<void> result;
    bool raised = false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t const n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno == EPIPE) raised = true;
            result = fail(ErrorKind::Io, std::strerror(errno));
            break;
        }
        pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
        int const ready = ::poll(&waiting, 1, -1);
        if (ready < 0 && errno != EINTR) {
            result = fail(ErrorKind::Io, std::strerror(errno));
            break;
        }
        if (ready > 0 && (waiting.revents & (POLLERR | POLLHUP)) != 0 && (waiting.revents & POLLOUT) == 0) {
            result = fail(ErrorKind::Io, "the bridge closed its standard input");
            break;
        }
    }
    if (raised) {
        timespec zero{};
        while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> dispatch_supervisor_request(SupervisorRequest const& request,
                                                                           AppHandle& app, DadodBridgeManager& manager,
                                                                           std::uint64_t generation) {
    if (request.method == "identity_store") {
        auto credential = CO_TRY(identity_credential_text(*request.params));
        auto storing = manager.store_pairing_credential_for_generation(app, generation, std::move(credential));
        CO_TRY(co_await std::move(storing));
        co_return nlohmann::json{{"stored", true}};
    }
    if (std::ranges::find(kSupervisorMethods, request.method) == kSupervisorMethods.end())
        co_return fail(ErrorKind::InvalidInput, "unknown supervisor method");
    auto handling = handle_phone_request(app, request.method, *request.params);
    co_return co_await std::move(handling);
}

boost::asio::awaitable<void> write_supervisor_response(AppHandle& app,
                                                       std::shared_ptr<agent_threads::BridgeStdin> handle,
                                                       nlohmann::json reply) {
    std::string text;
    try {
        text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (std::exception const& error) {
        requests_log().warn("[DadodBridge] Failed to encode supervisor response: {}", error.what());
        co_return;
    }
    if (!handle) co_return;
    auto guard = co_await handle->lock.lock();
    int const fd = handle->fd.get();
    auto writing = run_blocking(app.runtime(), [fd, &text]() -> Result<void> {
        if (auto wrote = write_all_waiting(fd, text); !wrote) {
            requests_log().warn("[DadodBridge] Failed to write supervisor response: {}", wrote.error().message);
            return {};
        }
        if (auto wrote = write_all_waiting(fd, "\n"); !wrote)
            requests_log().warn("[DadodBridge] Failed to finish supervisor response: {}", wrote.error().message);
        return {};
    });
    (void)co_await std::move(writing);
}

}  // namespace tavro::phone_bridge
