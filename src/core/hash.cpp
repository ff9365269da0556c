/*
 * Wraps libsodium's SHA-256 and HMAC-SHA256 and adds a SipHash written out by hand. Text overloads
 * view their characters as bytes and forward to the span versions or the shared template, so both
 * forms give the same result for the same bytes. The hex variants only encode the finished digest.
 * Sha256 keeps its running state between calls, while the free functions share nothing.
 */
#include "core/hash.hpp"

#include <sodium.h>

#include <bit>
#include <cstring>

#include "core/encoding.hpp"

namespace tavro {

namespace {

// The class holds its state as raw bytes, and the constructor, update and finish cast them to
// libsodium's type. These two checks stop the build if that type outgrows the buffer or needs
// stricter alignment.
static_assert(sizeof(crypto_hash_sha256_state) <= 128, "Sha256::m_state too small");
static_assert(alignof(crypto_hash_sha256_state) <= 16, "Sha256::m_state under-aligned");

// Borrows the characters without copying, so the text must outlive the span.
std::span<std::uint8_t const> as_bytes(std::string_view text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

}  // namespace

Sha256Digest sha256(std::span<std::uint8_t const> bytes) {
    Sha256Digest digest;
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}
Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }
std::string sha256_hex(std::span<std::uint8_t const> bytes) { return hex_encode(sha256(bytes)); }

Sha256::Sha256() { crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(m_state)); }
Sha256& Sha256::update(std::span<std::uint8_t const> bytes) {
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(m_state), bytes.data(), bytes.size());
    return *this;
}
Sha256& Sha256::update(std::string_view bytes) { return update(as_bytes(bytes)); }
// Finalizing consumes the state: start a new object before hashing anything else or asking for the
// digest again.
Sha256Digest Sha256::finish() {
    Sha256Digest digest;
    crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(m_state), digest.data());
    return digest;
}
std::string Sha256::finish_hex() { return hex_encode(finish()); }

Sha256Digest hmac_sha256(std::span<std::uint8_t const> key, std::span<std::uint8_t const> message) {
    // The streaming API, because crypto_auth_hmacsha256() insists on a 32-byte key.
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, message.data(), message.size());
    Sha256Digest mac;
    crypto_auth_hmacsha256_final(&state, mac.data());
    // The state derives from the key. A plain memset before return could be optimized away; this
    // call is not.
    sodium_memzero(&state, sizeof state);
    return mac;
}
Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
    return hmac_sha256(as_bytes(key), as_bytes(message));
}
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    return hex_encode(hmac_sha256(key, message));
}

bool constant_time_equal(std::span<std::uint8_t const> a, std::span<std::uint8_t const> b) {
    if (a.size() != b.size()) return false;
    // An empty span may carry a null pointer, so two empty inputs are settled before the call.
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}
bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

namespace {

// SipHash with C compression and D finalization rounds (Aumasson & Bernstein).
template <int C, int D>
std::uint64_t siphash(std::span<std::uint8_t const> bytes, std::uint64_t k0, std::uint64_t k1) {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    // Additions wrap modulo 2^64, as the algorithm requires.
    auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    };
    auto compress = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < C; ++i)
            round();
        v0 ^= m;
    };
    // Bytes covered by full 8-byte words: 13 bytes give 8, leaving a tail of 5.
    std::size_t const whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        for (int b = 7; b >= 0; --b)
            m = (m << 8) | bytes[i + static_cast<std::size_t>(b)];  // little-endian
        compress(m);
    }
    // The top byte holds the length modulo 256, and the tail, at most 7 bytes, fills the lower
    // ones without overlap. For 13 bytes, 13 goes to bit 56 and bytes 8 to 12 to shifts 0 to 32.
    // This word is compressed even when the tail is empty.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i)
        last |= std::uint64_t{bytes[i]} << (8 * (i - whole));
    compress(last);
    v2 ^= 0xFF;
    for (int i = 0; i < D; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

std::uint64_t siphash13(std::span<std::uint8_t const> bytes, std::uint64_t k0, std::uint64_t k1) {
    return siphash<1, 3>(bytes, k0, k1);
}
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
    return siphash<1, 3>(as_bytes(bytes), k0, k1);
}
std::uint64_t siphash24(std::span<std::uint8_t const> bytes, std::uint64_t k0, std::uint64_t k1) {
    return siphash<2, 4>(bytes, k0, k1);
}

}  // namespace tavro
