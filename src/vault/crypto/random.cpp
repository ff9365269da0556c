#include "vault/crypto/random.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "core/fault_point.hpp"
#include "vault/crypto/crypto_error.hpp"

namespace tavro::vault {

namespace {

constexpr std::string_view kUnavailable = "operating system randomness is unavailable";

// The kernel without getrandom: the device file, read to the end of the buffer.
void fill_from_device(std::span<std::uint8_t> buffer) {
    int const fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) crypto_fatal(kUnavailable);
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t const got = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ::close(fd);
            crypto_fatal(kUnavailable);
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
}

}  // namespace

void ensure_sodium_ready() noexcept { [[maybe_unused]] static bool const ready = sodium_init() >= 0; }

void fill_random(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) return;
    if (!fault_point("vault.random_source")) crypto_fatal(kUnavailable);
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t const got = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
        if (got >= 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == ENOSYS) return fill_from_device(buffer.subspan(done));
        crypto_fatal(kUnavailable);
    }
}

}  // namespace tavro::vault
