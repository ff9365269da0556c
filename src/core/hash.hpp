#pragma once
// Digests and MACs (libsodium underneath). Thread-safe; none of these can fail.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavro {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<std::uint8_t const> bytes);
Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<std::uint8_t const> bytes);

// Incremental SHA-256 for inputs assembled from parts (e.g. "cmd", NUL, the command line).
class Sha256 {
public:
    Sha256();
    Sha256& update(std::string_view bytes);
    Sha256& update(std::span<std::uint8_t const> bytes);
    Sha256Digest finish();
    std::string finish_hex();

private:
    alignas(16) unsigned char m_state[128];  // crypto_hash_sha256_state (104 bytes in libsodium 1.0.18)
};

// HMAC-SHA256 (RFC 2104) with a key of any length.
Sha256Digest hmac_sha256(std::span<std::uint8_t const> key, std::span<std::uint8_t const> message);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Equal length and equal bytes, in time that depends only on the length.
bool constant_time_equal(std::span<std::uint8_t const> a, std::span<std::uint8_t const> b);
bool constant_time_equal(std::string_view a, std::string_view b);

// SipHash-1-3 with a 128-bit key (k0, k1): the hash of Rust's std DefaultHasher, which uses k0 = k1 = 0.
// The byte stream is the caller's: Rust hashes a str as its bytes followed by 0xff.
std::uint64_t siphash13(std::span<std::uint8_t const> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// SipHash-2-4, the same core with other round counts (libsodium's crypto_shorthash).
std::uint64_t siphash24(std::span<std::uint8_t const> bytes, std::uint64_t k0, std::uint64_t k1);

}  // namespace tavro
