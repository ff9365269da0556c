/*
 * Copies bytes between accepted clients and the target port on one background thread, which polls
 * the listener, a wake-up pipe and both ends of the carried connections. Calls such as cut, stall
 * and throttle come from other threads: they change shared state, then write a byte to the pipe so
 * that poll returns at once instead of after its 200 ms limit. The mutex guards the connection
 * pairs, the marker and the held bytes, while the flags and throttle values are atomics the thread
 * reads without it.
 */
#include "support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavro::support {

namespace {

[[noreturn]] void relay_gives_up(char const* what) {
    std::fprintf(stderr, "tcp relay: %s\n", what);
    std::abort();
}

// Close-on-exec keeps the socket out of programs the test starts; an inherited copy could hold a
// connection open after the relay closed it.
int loopback_socket() {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) relay_gives_up("socket");
    return fd;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

struct TcpRelay::Impl {
    int listener = -1;
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::uint16_t target = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> generation{0};
    std::atomic<bool> stalled{false};
    std::atomic<std::size_t> throttle_bytes{0};
    std::atomic<std::int64_t> throttle_every_ms{0};
    mutable std::mutex mutex;
    std::vector<std::pair<int, int>> pairs;         // client, upstream
    std::string stall_marker;                       // under mutex
    std::vector<std::pair<int, std::string>> held;  // destination, bytes read while stalling
    std::thread thread;

    // The caller must hold the mutex, because the serving thread looks up and erases entries in
    // pairs.
    void close_pairs() {
        for (auto const& [client, upstream] : pairs) {
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(upstream, SHUT_RDWR);
            ::close(client);
            ::close(upstream);
        }
        pairs.clear();
    }

    void serve() {
        std::vector<char> buffer(64 * 1024);
        bool pause = false;  // a throttled pass waits before the next one, outside the mutex
        while (!stopping) {
            if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(throttle_every_ms.load()));
            std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            std::vector<std::pair<int, int>> snapshot;
            {
                // The copy lets poll wait without the mutex, so cut() can get in meanwhile. The
                // list may therefore be out of date once poll returns.
                std::lock_guard lock(mutex);
                snapshot = pairs;
            }
            // Stalled, nothing is read: the bytes wait in the sockets' buffers.
            if (!stalled) {
                for (auto const& [client, upstream] : snapshot) {
                    fds.push_back({client, POLLIN, 0});
                    fds.push_back({upstream, POLLIN, 0});
                }
            }
            // Read once per pass, so the read size and the decision to pause agree even if
            // throttle() is called in between.
            auto const chunk = throttle_bytes.load();
            if (::poll(fds.data(), fds.size(), 200) < 0) continue;
            if ((fds[1].revents & POLLIN) != 0) {
                char drained[64];
                (void)!::read(wake[0], drained, sizeof drained);
            }
            // Held to the end of the pass, so cut() cannot close a descriptor between the read
            // from one side and the write to the other.
            std::lock_guard lock(mutex);
            if ((fds[0].revents & POLLIN) != 0) {
                int const client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    int const upstream = loopback_socket();
                    auto const address = loopback(target);
                    // A pair is listed only once its upstream is connected. If the target refuses,
                    // the client sees its accepted connection close.
                    if (::connect(upstream, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
                        pairs.emplace_back(client, upstream);
                    } else {
                        ::close(client);
                        ::close(upstream);
                    }
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                // Hang-ups and errors count as ready too: the read below then reports the end and
                // the pair is removed, where skipping them would make poll return at once again
                // and again.
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                auto const found = std::find_if(pairs.begin(), pairs.end(), [&](auto const& pair) {
                    return pair.first == fds[i].fd || pair.second == fds[i].fd;
                });
                if (found == pairs.end()) continue;  // cut meanwhile
                int const from = fds[i].fd;
                int const to = from == found->first ? found->second : found->first;
                auto const got =
                    ::read(from, buffer.data(), chunk > 0 ? std::min(chunk, buffer.size()) : buffer.size());
                bool broken = got <= 0;
                // Only bytes from the client are searched. The empty check matters because an
                // empty marker would be found in any data. Clearing the marker makes it fire once,
                // so the same text passes after resume().
                if (!broken && from == found->first && !stall_marker.empty() &&
                    std::string_view(buffer.data(), static_cast<std::size_t>(got)).find(stall_marker) !=
                        std::string_view::npos) {
                    stall_marker.clear();
                    stalled = true;
                }
                // Reached when the stall began after this pass had chosen its sockets. What was
                // already read must be kept for resume(); later passes leave the sockets unread.
                if (!broken && stalled) {
                    held.emplace_back(to, std::string(buffer.data(), static_cast<std::size_t>(got)));
                    continue;
                }
                // A write may take only part: of 1000 bytes read, a first write of 600 leaves 400
                // to send from offset 600.
                for (ssize_t sent = 0; !broken && sent < got;) {
                    auto const wrote = ::write(to, buffer.data() + sent, static_cast<std::size_t>(got - sent));
                    if (wrote <= 0)
                        broken = true;
                    else
                        sent += wrote;
                }
                if (broken) {
                    ::close(found->first);
                    ::close(found->second);
                    pairs.erase(found);
                }
            }
            // With throttle(1000, 50 ms), a socket gives at most 1000 bytes per pass and passes
            // start at least 50 ms apart, so about 20 000 bytes a second each way. A size of 2
            // means no connection was polled, and then there is no pause.
            pause = chunk > 0 && fds.size() > 2;
        }
    }
};

TcpRelay::TcpRelay() : m_impl(std::make_unique<Impl>()) {}

std::unique_ptr<TcpRelay> TcpRelay::start(std::uint16_t target_port) {
    std::unique_ptr<TcpRelay> relay(new TcpRelay());
    auto& impl = *relay->m_impl;
    impl.target = target_port;
    impl.listener = loopback_socket();
    auto address = loopback(0);
    if (::bind(impl.listener, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) relay_gives_up("bind");
    if (::listen(impl.listener, 64) != 0) relay_gives_up("listen");
    socklen_t length = sizeof address;
    ::getsockname(impl.listener, reinterpret_cast<sockaddr*>(&address), &length);
    impl.port = ntohs(address.sin_port);
    if (::pipe2(impl.wake, O_CLOEXEC) != 0) relay_gives_up("pipe");
    // The listener and the pipe must exist before the thread starts polling them. The reference
    // stays valid when the relay pointer is moved, since Impl has its own heap allocation.
    impl.thread = std::thread([&impl] { impl.serve(); });
    return relay;
}

TcpRelay::~TcpRelay() {
    // Set before the wake-up byte, or the thread could wake, see false and poll again. The join
    // comes before the closes because the thread still uses these descriptors.
    m_impl->stopping = true;
    (void)!::write(m_impl->wake[1], "x", 1);
    m_impl->thread.join();
    std::lock_guard lock(m_impl->mutex);
    m_impl->close_pairs();
    ::close(m_impl->listener);
    ::close(m_impl->wake[0]);
    ::close(m_impl->wake[1]);
}

std::uint16_t TcpRelay::port() const { return m_impl->port; }

void TcpRelay::cut() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->close_pairs();
    (void)!::write(m_impl->wake[1], "x", 1);
}

void TcpRelay::stall() {
    m_impl->stalled = true;
    (void)!::write(m_impl->wake[1], "x", 1);
}

void TcpRelay::stall_on(std::string marker) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stall_marker = std::move(marker);
}

void TcpRelay::resume() {
    std::lock_guard lock(m_impl->mutex);
    // Held bytes go out before the flag is cleared, all under the mutex, so newer bytes cannot
    // overtake them. A destination no longer among the pairs is skipped.
    for (auto const& [to, bytes] : m_impl->held) {
        bool const open = std::any_of(m_impl->pairs.begin(), m_impl->pairs.end(),
                                      [to](auto const& pair) { return pair.first == to || pair.second == to; });
        if (open) (void)!::write(to, bytes.data(), bytes.size());
    }
    m_impl->held.clear();
    m_impl->stalled = false;
    (void)!::write(m_impl->wake[1], "x", 1);
}

void TcpRelay::throttle(std::size_t bytes, std::chrono::milliseconds every) {
    // The interval is stored before the size, so a pass that sees the new size also pauses for the
    // new interval.
    m_impl->throttle_every_ms = every.count();
    m_impl->throttle_bytes = bytes;
    (void)!::write(m_impl->wake[1], "x", 1);
}

bool TcpRelay::stalled() const { return m_impl->stalled.load(); }

// A client counts once the serving thread has accepted it and reached the target, which may be
// slightly after its own connect returned.
std::size_t TcpRelay::connections() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->pairs.size();
}

}  // namespace tavro::support
