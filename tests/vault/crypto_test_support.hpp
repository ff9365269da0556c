#pragma once
// Shared by the vault cryptography tests: fixed test keys and plaintexts (which no captured output may
// show), hex helpers and the fast accepted profile.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "vault/crypto/blob.hpp"
#include "vault/crypto/kdf.hpp"

namespace tavro::vault::testing_support {

inline Bytes from_hex(std::string_view text) { return *hex_decode(text); }

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
    auto const bytes = from_hex(text);
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N && i < bytes.size(); ++i)
        out[i] = bytes[i];
    return out;
}

inline Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A fixed key and plaintext the tests encrypt with, so the log check knows what to look for.
inline constexpr std::string_view kTestKeyHex = "5f1c0e3a9b7d2468ace13579bdf02468ace13579bdf02468ace13579bdf0abcd";
inline constexpr std::string_view kTestPlaintext = "hunter2-correct-horse-battery-staple";
inline constexpr std::string_view kTestPassword = "quiet-mountain-river-7741";

inline std::array<std::uint8_t, 32> test_key() { return array_from_hex<32>(kTestKeyHex); }

// The fastest accepted profile (19,456 KiB, 2 passes) with a fresh salt.
inline KdfParams fast_params() {
    KdfParams params = default_kdf_params().value();
    params.memory_kib = 19'456;
    params.time_cost = 2;
    return params;
}

}  // namespace tavro::vault::testing_support
