/*
 * Lets one process per data folder run as the primary and passes later launches on to it.
 * claim_single_instance first tries to connect to a socket named after the folder: if that works
 * it sends its launch message, waits for the acknowledgement and returns Secondary. Otherwise it
 * binds the name itself and returns a Primary whose thread runs Impl::serve, which hands the
 * decoded launches to the callback. Destroying that object signals the thread through an eventfd
 * and joins it.
 */
#include "shell/single_instance.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/app_paths.hpp"
#include "core/hash.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"

namespace tavro::shell {

namespace {

auto& instance_log() {
    static auto& log = log::get("shell.single_instance");
    return log;
}

// A launch message is a handful of arguments; anything larger is not one of ours.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
constexpr int kReadTimeoutSeconds = 5;

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The folder's text is hashed as given, so both copies must spell it the same way to meet. The
// name has to fit sun_path behind the NUL: of Linux's 108 bytes, "/single-instance/" takes 17 and
// the hash 32, leaving 58 for kAppIdentifier.
SocketAddress address_for(std::string_view data_folder) {
    SocketAddress out;
    out.address.sun_family = AF_UNIX;
    auto const name = fmt::format("{}/single-instance/{}", kAppIdentifier, sha256_hex(data_folder).substr(0, 32));
    // A leading NUL puts the name in the abstract namespace.
    out.address.sun_path[0] = '\0';
    std::memcpy(out.address.sun_path + 1, name.data(), name.size());
    // An abstract name is as long as this length says, not NUL-terminated; passing the full
    // structure size would make the trailing zeros part of the name.
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return out;
}

// Abstract sockets carry no file permissions, so the peer's user is checked instead: another
// user must neither receive our arguments (a deep link may hold a sign-in code) nor steer us.
bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // A failed lookup counts as another user.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// The limit covers a single recv or send, not the whole exchange. When it runs out the call fails
// with EAGAIN, which read_all and send_all report as failure.
void set_read_timeout(int fd) {
    timeval timeout{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which ends the
        // process by default. A send may also take just part of the bytes, hence the loop.
        auto const sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads until the peer closes its side; nothing when it fails, times out or sends too much.
std::optional<std::string> read_all(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        auto const got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        // The message has no length prefix: end of stream marks its end, so the sender must shut
        // down or close its side.
        if (got == 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
        if (out.size() > kMaxMessageBytes) return std::nullopt;
    }
}

constexpr std::string_view kAcknowledgement = "ok";

}  // namespace

// Lives on the heap so that the thread's pointer to it stays valid while its owner is moved
// around. The listener and callback must be set before the thread starts, as serve reads them
// without a lock.
struct SingleInstance::Impl {
    UniqueFd listener;
    // Nobody reads this counter, so after one write it stays readable and the stop is noticed even
    // if it came while serve was busy outside poll.
    UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
    Callback callback;
    std::thread thread;

    void serve() {
        while (true) {
            pollfd polled[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
            if (::poll(polled, 2, -1) < 0) {
                if (errno == EINTR) continue;
                instance_log().error("[single-instance] Listening stopped: {}", std::strerror(errno));
                return;
            }
            // Checked before the listener, so a stop wins over a connection that is still waiting.
            if (polled[1].revents != 0) return;
            if ((polled[0].revents & POLLIN) == 0) continue;
            UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) continue;
            if (!same_user(peer.get())) {
                instance_log().warn("[single-instance] Ignored a launch message from another user");
                continue;
            }
            // A stalled peer costs this thread the timeout, never the main loop.
            set_read_timeout(peer.get());
            auto const text = read_all(peer.get());
            auto launch = text ? decode_launch_message(*text) : std::nullopt;
            if (!launch) {
                instance_log().warn("[single-instance] Ignored a launch message that could not be read");
                continue;
            }
            send_all(peer.get(), kAcknowledgement);
            // Closing gives the second copy the end of stream its read_all waits for. Doing it
            // before the callback lets that copy exit however long the callback takes.
            peer = UniqueFd();
            // Runs on the listener thread, and further launches wait until it returns. It must not
            // destroy the SingleInstance, whose destructor joins this very thread.
            callback(std::move(*launch));
        }
    }
};

struct ClaimAccess {
    static std::unique_ptr<SingleInstance> make(std::unique_ptr<SingleInstance::Impl> impl) {
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

SingleInstance::~SingleInstance() {
    std::uint64_t const one = 1;
    if (::write(m_impl->stop.get(), &one, sizeof one) < 0) {
        instance_log().warn("[single-instance] Could not signal the listener to stop: {}", std::strerror(errno));
    }
    // The join waits for a message or callback in progress. It has to come before the members go,
    // since the thread uses them and destroying a joinable std::thread terminates the process.
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::string second_launch_message(SecondLaunch const& launch) {
    std::vector<std::string> shown;
    shown.reserve(launch.arguments.size());
    for (auto const& argument : launch.arguments)
        shown.push_back(log::redact_url(argument));
    return fmt::format("[single-instance] Second launch blocked; focusing existing window. args={} cwd={}", shown,
                       launch.working_directory);
}

// Connecting comes before binding, so a running copy is found first. If two copies both find
// nobody, one binds and the other gets EADDRINUSE, loops and connects; should the winner not be
// listening yet, that connect is refused and takes another turn, up to five.
Result<Claim> claim_single_instance(std::string_view data_folder, SecondLaunch const& self,
                                    SingleInstance::Callback callback) {
    auto const address = address_for(data_folder);
    auto const* raw = reinterpret_cast<sockaddr const*>(&address.address);
    // Two copies started at once race for the name; the loser finds the winner on its next turn.
    for (int attempt = 0; attempt < 5; ++attempt) {
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!client) return fail(ErrorKind::Io, fmt::format("single instance: socket: {}", std::strerror(errno)));
        if (::connect(client.get(), raw, address.length) == 0) {
            if (!same_user(client.get())) {
                return fail(ErrorKind::Io, "single instance: the running copy belongs to another user");
            }
            set_read_timeout(client.get());
            // The shutdown ends the message for the reader but keeps the other direction open for
            // the answer.
            if (!send_all(client.get(), encode_launch_message(self)) || ::shutdown(client.get(), SHUT_WR) != 0) {
                return fail(ErrorKind::Io,
                            fmt::format("single instance: cannot reach the running copy: {}", std::strerror(errno)));
            }
            auto const answer = read_all(client.get());
            if (!answer || *answer != kAcknowledgement) {
                // Still a Secondary without the answer: another process holds the name, so this
                // one could not become the primary.
                instance_log().warn("[single-instance] The running copy did not confirm this launch");
            }
            return Secondary{};
        }
        // Both errors mean that nobody listens under the name, so this copy may try to take it.
        if (errno != ECONNREFUSED && errno != ENOENT) {
            return fail(ErrorKind::Io, fmt::format("single instance: connect: {}", std::strerror(errno)));
        }

        // Close-on-exec matters here: a child program that inherited the listener would keep the
        // name taken after this process has gone.
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener) return fail(ErrorKind::Io, fmt::format("single instance: socket: {}", std::strerror(errno)));
        if (::bind(listener.get(), raw, address.length) == 0) {
            if (::listen(listener.get(), 8) != 0) {
                return fail(ErrorKind::Io, fmt::format("single instance: listen: {}", std::strerror(errno)));
            }
            auto impl = std::make_unique<SingleInstance::Impl>();
            if (!impl->stop)
                return fail(ErrorKind::Io, fmt::format("single instance: eventfd: {}", std::strerror(errno)));
            impl->listener = std::move(listener);
            // Moved only once the name is won, so a lost turn leaves the callback intact for the
            // next.
            impl->callback = std::move(callback);
            auto* serving = impl.get();
            try {
                impl->thread = std::thread([serving] { serving->serve(); });
            } catch (std::system_error const& error) {
                // No thread has started here, so dropping `impl` just closes the listener, which
                // frees the name again.
                return fail(ErrorKind::Io, fmt::format("single instance: thread: {}", error.what()));
            }
            return Primary{ClaimAccess::make(std::move(impl))};
        }
        if (errno != EADDRINUSE) {
            return fail(ErrorKind::Io, fmt::format("single instance: bind: {}", std::strerror(errno)));
        }
    }
    return fail(ErrorKind::Io, "single instance: neither listening nor reaching the running copy worked");
}

}  // namespace tavro::shell
