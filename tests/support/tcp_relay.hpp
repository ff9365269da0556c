#pragma once
// A loopback TCP relay a test can cut: listens on 127.0.0.1 (port chosen by the system) and pipes
// every connection to 127.0.0.1:`target_port`. cut() closes every connection it carries at once, as
// a network failure mid-exchange would; new connections are still accepted afterwards. stall() holds
// every byte both ways without closing anything, as a silent network does (new connections are
// accepted and held too) until resume(); throttle() passes at most `bytes` per `every` per
// direction of each connection, so a transfer goes on but slowly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavro::support {

class TcpRelay {
public:
    // Aborts the test program when it cannot listen.
    static std::unique_ptr<TcpRelay> start(std::uint16_t target_port);
    ~TcpRelay();
    TcpRelay(TcpRelay const&) = delete;
    TcpRelay& operator=(TcpRelay const&) = delete;

    std::uint16_t port() const;
    void cut();
    void stall();
    // Stalls as soon as a client sends bytes holding `marker` (a plain-text session's SQL, say);
    // those bytes are held with the rest.
    void stall_on(std::string marker);
    void resume();  // forwards what was held and carries on
    bool stalled() const;
    void throttle(std::size_t bytes, std::chrono::milliseconds every);  // bytes 0: no throttle
    std::size_t connections() const;                                    // carried now

    struct Impl;

private:
    TcpRelay();
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavro::support
