// The vault's account cost at the default Argon2id profile (64 MiB, 2 passes): unlock_account (one
// derivation, three AEAD opens, two public-key checks) against one bare crypto_pwhash with the same
// parameters, and account_setup (two derivations, key generation and four wraps) against two bare
// derivations.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string_view>

#include "vault/crypto/account_keys.hpp"
#include "vault/crypto/kdf.hpp"

namespace {

constexpr std::string_view kVaultPassword = "bench-password-of-a-usual-length";

tavro::vault::AccountSecrets const& account() {
    static tavro::vault::AccountSecrets const made = [] {
        auto setup = tavro::vault::account_setup(kVaultPassword);
        if (!setup) throw std::runtime_error(setup.error().message());
        return std::move(setup->secrets);
    }();
    return made;
}

void bare_derivation(tavro::vault::KdfParams const& params) {
    std::array<unsigned char, 32> key{};
    if (crypto_pwhash(key.data(), key.size(), kVaultPassword.data(), kVaultPassword.size(), params.salt.data(),
                      params.time_cost, static_cast<std::size_t>(params.memory_kib) * 1024U,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw std::runtime_error("crypto_pwhash failed");
    }
    benchmark::DoNotOptimize(key);
    sodium_memzero(key.data(), key.size());
}

void BM_UnlockAccountDefaultProfile(benchmark::State& state) {
    auto const& secrets = account();
    for (auto _ : state) {
        auto unlocked = tavro::vault::unlock_account(kVaultPassword, secrets);
        if (!unlocked) state.SkipWithError(unlocked.error().message().c_str());
        benchmark::DoNotOptimize(unlocked);
    }
}
BENCHMARK(BM_UnlockAccountDefaultProfile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarePwhashDefaultProfile(benchmark::State& state) {
    auto const& params = account().kdf_params;
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    for (auto _ : state)
        bare_derivation(params);
}
BENCHMARK(BM_BarePwhashDefaultProfile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AccountSetupDefaultProfile(benchmark::State& state) {
    for (auto _ : state) {
        auto made = tavro::vault::account_setup(kVaultPassword);
        if (!made) state.SkipWithError(made.error().message().c_str());
        benchmark::DoNotOptimize(made);
    }
}
BENCHMARK(BM_AccountSetupDefaultProfile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoBarePwhashDerivations(benchmark::State& state) {
    auto const& secrets = account();
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    for (auto _ : state) {
        bare_derivation(secrets.kdf_params);
        bare_derivation(secrets.recovery_kdf_params);
    }
}
BENCHMARK(BM_TwoBarePwhashDerivations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
