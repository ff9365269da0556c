#include "vault/crypto/random.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "core/fault_point.hpp"
#include "vault/crypto/secret_bytes.hpp"

namespace tavro::vault {

namespace {

CryptoResult<void> unavailable(std::span<std::uint8_t> buffer) {
    // Half a buffer of randomness is no key: nothing drawn so far is left for the caller to use.
    wipe_memory(buffer.data(), buffer.size());
    return std::unexpected(CryptoError::operation(kRandomUnavailable));
}

// The kernel without getrandom: the device file, read to the end of the buffer.
bool fill_from_device(std::span<std::uint8_t> buffer) {
    int const fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t const got = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return true;
}

}  // namespace

CryptoResult<void> ensure_sodium_ready() noexcept {
    static bool const ready = sodium_init() >= 0;
    if (!ready) return std::unexpected(CryptoError::operation(kSodiumUnavailable));
    return {};
}

CryptoResult<void> fill_random(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return {};
    if (!fault_point("vault.random_source")) return unavailable(buffer);
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t const got = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
        if (got >= 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == ENOSYS && fill_from_device(buffer.subspan(done))) return {};
        return unavailable(buffer);
    }
    return {};
}

}  // namespace tavro::vault
