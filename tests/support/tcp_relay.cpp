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
#include <thread>
#include <vector>

namespace tavro::support {

namespace {

[[noreturn]] void relay_gives_up(char const* what) {
    std::fprintf(stderr, "tcp relay: %s\n", what);
    std::abort();
}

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
    mutable std::mutex mutex;
    std::vector<std::pair<int, int>> pairs;  // client, upstream
    std::thread thread;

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
        while (!stopping) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
            std::vector<std::pair<int, int>> snapshot;
            {
                std::lock_guard lock(mutex);
                snapshot = pairs;
            }
            for (auto const& [client, upstream] : snapshot) {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({upstream, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 200) < 0) continue;
            if ((fds[1].revents & POLLIN) != 0) {
                char drained[64];
                (void)!::read(wake[0], drained, sizeof drained);
            }
            std::lock_guard lock(mutex);
            if ((fds[0].revents & POLLIN) != 0) {
                int const client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    int const upstream = loopback_socket();
                    auto const address = loopback(target);
                    if (::connect(upstream, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
                        pairs.emplace_back(client, upstream);
                    } else {
                        ::close(client);
                        ::close(upstream);
                    }
                }
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                auto const found = std::find_if(pairs.begin(), pairs.end(), [&](auto const& pair) {
                    return pair.first == fds[i].fd || pair.second == fds[i].fd;
                });
                if (found == pairs.end()) continue;  // cut meanwhile
                int const from = fds[i].fd;
                int const to = from == found->first ? found->second : found->first;
                auto const got = ::read(from, buffer.data(), buffer.size());
                bool broken = got <= 0;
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
    impl.thread = std::thread([&impl] { impl.serve(); });
    return relay;
}

TcpRelay::~TcpRelay() {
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

std::size_t TcpRelay::connections() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->pairs.size();
}

}  // namespace tavro::support
