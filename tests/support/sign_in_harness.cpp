/*
 * Plays both sides of a sign-in test: plain blocking sockets stand for the browser, and the
 * harness wires a runtime, the registered opener and the command dispatcher together. Commands go
 * from the caller through the dispatcher to the app handle, which points at the harness's own
 * states, events and runtime, so those members must outlive the commands.
 */
#include "support/sign_in_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavro::test {

namespace {

int connect_loopback(std::uint16_t port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

std::unique_ptr<Runtime> start_runtime() {
    auto started = Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    if (!started) throw std::runtime_error(started.error().message);
    return std::move(*started);
}

}  // namespace

std::optional<std::string> loopback_exchange(std::uint16_t port, std::string const& request) {
    int const fd = connect_loopback(port);
    if (fd < 0) return std::nullopt;
    // A partial write counts as failure, as the request must go out in one call. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a SIGPIPE that would end the test
    // process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string answer;
    char buffer[4096];
    while (true) {
        auto const n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is the server's close and a negative value an error or the timeout; either way the
        // bytes read so far are the answer.
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (answer.empty()) return std::nullopt;
    return answer;
}

IdleConnection::IdleConnection(std::uint16_t port, std::string const& bytes) : m_fd(connect_loopback(port)) {
    if (m_fd >= 0 && !bytes.empty()) (void)::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

IdleConnection::~IdleConnection() {
    if (m_fd >= 0) ::close(m_fd);
}

SignInHarness::SignInHarness()
    : m_runtime(start_runtime()),
      m_app(AppHandle::Services{.states = &m_states, .events = &m_events, .runtime = m_runtime.get()}) {
    // Registered before the dispatcher exists, so no command can run without the opener.
    if (!m_states.put<UrlOpener>(m_opener)) throw std::runtime_error("could not register the opener");
    m_dispatcher = std::make_unique<CommandDispatcher>(command_table(), m_app);
    m_caller = std::make_unique<HeadlessCaller>(*m_dispatcher);
}

SignInHarness::~SignInHarness() {
    // The caller goes first, while the dispatcher it refers to and the runtime still exist.
    m_caller.reset();
    m_runtime->stop();
}

nlohmann::json SignInHarness::answer(std::string name, nlohmann::json const& arguments) {
    auto const answered = m_caller->call(std::move(name), arguments);
    if (answered.resolved()) return answered.value();
    return "error: " + answered.value().get<std::string>();
}

}  // namespace tavro::test
