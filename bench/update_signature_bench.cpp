// Verifying a 100 MB update package (a prehashed minisign signature: one BLAKE2b-512 pass, then two
// Ed25519 checks over a few bytes) against one BLAKE2b-512 pass over the same bytes.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_smoke.hpp"
#include "core/encoding.hpp"
#include "maintenance/update_signature.hpp"

namespace {

std::size_t const kPackageBytes = tavro::bench::size<std::size_t>(100 * 1000 * 1000, 4 * 1000 * 1000);
constexpr std::string_view kTrusted = "tavro-desktop 3.123.0 linux-x86_64";

struct Signed {
    std::vector<std::uint8_t> package;
    tavro::maintenance::MinisignPublicKey key;
    tavro::maintenance::MinisignSignature signature;
};

// The key and the signature made here with libsodium, in minisign's own file formats.
Signed const& signed_package() {
    static Signed const made = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
        Signed out;
        out.package.resize(kPackageBytes);
        randombytes_buf(out.package.data(), out.package.size());
        std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
        crypto_sign_keypair(pk.data(), sk.data());
        std::array<std::uint8_t, 8> key_id{1, 2, 3, 4, 5, 6, 7, 8};
        std::vector<std::uint8_t> key_bytes{'E', 'd'};
        key_bytes.insert(key_bytes.end(), key_id.begin(), key_id.end());
        key_bytes.insert(key_bytes.end(), pk.begin(), pk.end());
        auto key_file = "untrusted comment: bench key\n" + tavro::base64_encode(key_bytes) + "\n";
        auto key = tavro::maintenance::parse_minisign_public_key(key_file);
        if (!key) throw std::runtime_error(key.error().message);
        out.key = *key;
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), out.package.data(), out.package.size(), nullptr, 0);
        std::array<std::uint8_t, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), sk.data());
        std::vector<std::uint8_t> global_input(signature.begin(), signature.end());
        global_input.insert(global_input.end(), kTrusted.begin(), kTrusted.end());
        std::array<std::uint8_t, crypto_sign_BYTES> global{};
        crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), sk.data());
        std::vector<std::uint8_t> signature_bytes{'E', 'D'};
        signature_bytes.insert(signature_bytes.end(), key_id.begin(), key_id.end());
        signature_bytes.insert(signature_bytes.end(), signature.begin(), signature.end());
        auto signature_file = "untrusted comment: bench\n" + tavro::base64_encode(signature_bytes) +
                              "\ntrusted comment: " + std::string(kTrusted) + "\n" + tavro::base64_encode(global) +
                              "\n";
        auto parsed = tavro::maintenance::parse_minisign_signature(signature_file);
        if (!parsed) throw std::runtime_error(parsed.error().message);
        out.signature = *parsed;
        return out;
    }();
    return made;
}

void BM_VerifyUpdatePackage(benchmark::State& state) {
    auto const& made = signed_package();
    for (auto _ : state) {
        auto verified = tavro::maintenance::verify_minisign(made.key, made.signature, made.package);
        if (!verified) state.SkipWithError(verified.error().message.c_str());
        benchmark::DoNotOptimize(verified);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_VerifyUpdatePackage)->Unit(benchmark::kMillisecond);

void BM_OneBlake2b512Pass(benchmark::State& state) {
    auto const& made = signed_package();
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    for (auto _ : state) {
        crypto_generichash(digest.data(), digest.size(), made.package.data(), made.package.size(), nullptr, 0);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_OneBlake2b512Pass)->Unit(benchmark::kMillisecond);

}  // namespace
